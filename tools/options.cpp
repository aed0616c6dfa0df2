/*
 * Turns argv into ordered name and value pairs and converts a value to a finite double. Both
 * functions report bad input by throwing UsageError; repeated options are kept as separate pairs.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace velanto::tools {

std::vector<std::pair<std::string, std::string>> parse_options(
    int argc, char** argv, const std::vector<std::string>& known,
    const std::vector<std::string>& flags) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            // Parsing goes on, so an unknown option after --help still throws.
            out.emplace_back("--help", "");
            continue;
        }
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            out.emplace_back(name, "");
            continue;
        }
        if (name.rfind("--", 0) != 0) throw UsageError("unexpected argument (options start with --)");
        std::string value;
        // Splits at the first '=': "--room=a=b" gives "--room" and "a=b".
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            if (std::find(flags.begin(), flags.end(), name) != flags.end())
                throw UsageError(name + " takes no value");
        } else if (std::find(known.begin(), known.end(), name) != known.end()) {
            if (i + 1 >= argc) throw UsageError(name + " needs a value");
            // The next argument is taken whatever it looks like, even when it starts with "--".
            value = argv[++i];
        }
        // An unknown name without '=' arrives here with its value unread.
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw UsageError("unknown option " + name);
        out.emplace_back(name, value);
    }
    return out;
}

double number_option(const std::string& name, const std::string& value) {
    // from_chars ignores the locale that Qt sets up.
    double number = 0;
    const char* last = value.data() + value.size();
    // from_chars accepts no leading plus, so "+5" is read from the '5'.
    const char* first = value.data() + (value.rfind('+', 0) == 0 ? 1 : 0);
    const auto res = std::from_chars(first, last, number);
    // The end check refuses "12ms"; isfinite refuses "inf" and "nan", which from_chars parses.
    if (value.empty() || res.ec != std::errc() || res.ptr != last || !std::isfinite(number))
        throw UsageError(name + " needs a number");
    return number;
}

}  // namespace velanto::tools
