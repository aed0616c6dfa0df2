// The macOS and Linux package readers: the input is the downloaded package's bytes. Whatever it
// holds, extraction ends with a result or an error, and nothing appears beside the staging
// directory.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "agent/updater/unpack/extract.h"
#include "fuzz_support.h"

using namespace velanto;
namespace fs = std::filesystem;

namespace {

std::string scratch_dir;

// One scratch directory for the run, emptied after each input and removed at a normal exit.
fs::path scratch() {
    if (scratch_dir.empty()) {
        scratch_dir = (fs::temp_directory_path() / "velanto-fuzz-extract-XXXXXX").string();
        if (!mkdtemp(scratch_dir.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_dir, ec);
        });
    }
    return scratch_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path top = scratch();
    const fs::path package = top / "pkg.tar.gz";
    const fs::path staging = top / "stage";
    std::ofstream(package, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    for (const bool macos : {true, false}) {
        try {
            if (macos) {
                const fs::path app = extract_update(package, staging);
                fuzz::require(app.parent_path() == staging, "the bundle lies at the top of the staging directory");
            } else {
                const fs::path program = extract_program(package, staging);
                fuzz::require(program.parent_path() == staging && fs::is_regular_file(fs::symlink_status(program)),
                              "the program is a file at the top of the staging directory");
            }
        } catch (const std::runtime_error&) {
            // Refused members, a bad archive and file-system failures all end here.
        }
        std::size_t entries = 0;
        for (const auto& item : fs::directory_iterator(top)) {
            (void)item;
            ++entries;
        }
        fuzz::require(entries <= 2, "nothing beside the package and the staging directory");
        std::error_code ec;
        fs::remove_all(staging, ec);
    }
    std::error_code ec;
    fs::remove(package, ec);
    return 0;
}
