/*
 * Pairs clock answers with the requests that caused them and turns each pair into an offset
 * sample. make_request files the send time and round under a new id; handle_response takes that
 * entry out, computes the sample and feeds it both to the sample list, which best and estimate
 * read, and to the line, which offset_at and tight read. One mutex guards all this state. It is
 * not recursive, so the _locked helpers rely on their caller holding it.
 */
#include "agent/clock/clocksync.h"

#include <algorithm>

#include "agent/protocol.h"

namespace velanto {

ClockSync::ClockSync(Clock now, ClockLine::Params line_params)
    : now_(std::move(now)), line_(line_params) {}

void ClockSync::start_round() {
    std::lock_guard lock(mutex_);
    ++round_;
}

Json ClockSync::make_request() {
    std::lock_guard lock(mutex_);
    const long long id = ++seq_;
    const double t0 = now_();
    // The round is stored with the request, so a late answer still counts towards the round it was
    // asked in, even after start_round has moved on.
    pending_[id] = {t0, round_};
    return Json{{"type", CLOCK_SYNC_REQ}, {"id", id}, {"t0", t0}};
}

std::optional<Sample> ClockSync::handle_response(const Json& msg) {
    if (!msg.is_object()) return std::nullopt;
    const auto id_it = msg.find("id");
    if (id_it == msg.end() || !id_it->is_number_integer()) return std::nullopt;

    std::lock_guard lock(mutex_);
    // The request is forgotten first, so an unusable answer still uses it up.
    const auto found = pending_.find(id_it->get<long long>());
    if (found == pending_.end()) return std::nullopt;
    const auto [t0, round] = found->second;
    pending_.erase(found);

    // A time beyond any clock would turn the line's sums into infinities and NaN.
    const auto ts_it = msg.find("ts");
    if (ts_it == msg.end()) return std::nullopt;
    const std::optional<double> ts = number_within(*ts_it, MAX_SERVER_TIME_MS);
    if (!ts) return std::nullopt;

    const double t1 = now_();
    // Takes the server's stamp as made midway between sending and receiving. With t0 = 1000, t1 =
    // 1040 and ts = 6020 the offset is 6020 - 1020 = 5000 and the round trip 40; an uneven split
    // of the delay errs by at most half the round trip, here 20.
    const Sample sample{*ts - (t0 + t1) / 2, t1 - t0, t1};
    samples_.push_back(sample);
    prune_locked();
    line_.add(sample, round);
    return sample;
}

void ClockSync::prune_locked() {
    // The 201st sample triggers the cut to 100. Sorting leaves the list ordered by round trip, so
    // its order says nothing about age afterwards.
    if (samples_.size() <= SAMPLE_KEEP_MAX) return;
    // Age plays no part here: keep the lowest round trips, however old.
    std::stable_sort(samples_.begin(), samples_.end(),
                     [](const Sample& a, const Sample& b) { return a.rtt < b.rtt; });
    samples_.resize(SAMPLE_KEEP_MAX / 2);
}

std::vector<Sample> ClockSync::fresh_samples_locked() const {
    const double cutoff = now_() - SAMPLE_MAX_AGE_MS;
    std::vector<Sample> fresh;
    for (const auto& s : samples_)
        if (s.taken_at >= cutoff) fresh.push_back(s);
    // An estimate never disappears by ageing alone.
    return fresh.empty() ? samples_ : fresh;
}

std::optional<Sample> ClockSync::best_locked() const {
    const auto fresh = fresh_samples_locked();
    if (fresh.empty()) return std::nullopt;
    // min_element keeps the first of equal round trips.
    return *std::min_element(fresh.begin(), fresh.end(),
                             [](const Sample& a, const Sample& b) { return a.rtt < b.rtt; });
}

std::optional<Sample> ClockSync::best() const {
    std::lock_guard lock(mutex_);
    return best_locked();
}

std::optional<double> ClockSync::offset_ms() const {
    const auto b = best();
    return b ? std::optional(b->offset) : std::nullopt;
}

std::optional<double> ClockSync::rtt_ms() const {
    const auto b = best();
    return b ? std::optional(b->rtt) : std::nullopt;
}

std::string ClockSync::quality() const { return estimate().quality; }

std::optional<OffsetLine> ClockSync::line() const {
    std::lock_guard lock(mutex_);
    return line_.line();
}

std::optional<double> ClockSync::offset_at(double local_ms) const {
    const auto l = line();
    return l ? std::optional(l->at(local_ms)) : std::nullopt;
}

bool ClockSync::tight() const {
    std::lock_guard lock(mutex_);
    return line_.slack_ms() <= TIGHT_SLACK_MS;
}

ClockSync::Estimate ClockSync::estimate() const {
    std::lock_guard lock(mutex_);
    const auto fresh = fresh_samples_locked();
    const auto b = best_locked();
    if (!b) return {QUALITY_NONE, std::nullopt, std::nullopt};
    // When no sample is fresh, this counts all the stored ones. Both the count and the best round
    // trip must qualify: 12 samples with a best of 120 ms are good, while 4 samples are poor even
    // at 5 ms.
    const auto n = fresh.size();
    const auto& line = line_.line();
    if (n >= 10 && b->rtt <= 80) return {QUALITY_EXCELLENT, b, line};
    if (n >= 5 && b->rtt <= 200) return {QUALITY_GOOD, b, line};
    return {QUALITY_POOR, b, line};
}

void ClockSync::reset() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    pending_.clear();
    seq_ = 0;
    round_ = 0;
    line_.clear();
}

std::vector<Sample> ClockSync::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::size_t ClockSync::sample_count() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

// Refits at once from the points still held, so the line can change without a new answer; a
// shorter window drops old points only when the next answer arrives.
void ClockSync::set_line_params(ClockLine::Params params) {
    std::lock_guard lock(mutex_);
    line_.set_params(params);
}

}  // namespace velanto
