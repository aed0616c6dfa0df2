// The update manifest: the bytes as a response body through parse_manifest_body (size limit,
// byte-order mark, UTF-8, JSON), then what the updater does with a value: validate_manifest,
// select_asset and asset_url. Only UpdateError may come out, and a valid manifest's packages
// must land inside the download directory.
#include <filesystem>

#include "agent/updater/fetch/manifest.h"
#include "agent/updater/update_error.h"
#include "fuzz_support.h"

using namespace velanto;

namespace {

const std::string MANIFEST_URL = "https://h.example/update/manifest.json";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json m;
    try {
        m = parse_manifest_body(fuzz::as_text(data, size));
    } catch (const UpdateError& e) {
        fuzz::require(*e.what() != '\0', "a refused body has a message");
        return 0;
    }
    ver_tuple(m.is_object() ? m.value("version", Json()) : Json());
    select_asset(m, "windows-x64");  // also before validation: the callers decide
    try {
        fuzz::require(&validate_manifest(m) == &m, "a valid manifest is returned itself");
    } catch (const UpdateError& e) {
        fuzz::require(*e.what() != '\0', "an invalid manifest has a message");
        return 0;
    }
    const std::filesystem::path dir = "/updates";
    for (const auto& [key, entry] : m.at("assets").items()) {
        const auto asset = select_asset(m, key);
        fuzz::require(asset.has_value() && *asset == entry, "every valid entry is selectable");
        const std::string& name = asset->at("asset").get_ref<const std::string&>();
        fuzz::require((dir / name).parent_path() == dir,
                      "a package stays in the download directory");
        fuzz::require(!asset_url(m, *asset, MANIFEST_URL).empty(), "a package has an address");
    }
    return 0;
}
