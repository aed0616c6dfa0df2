#pragma once
// The tools' command lines: "--name value" or "--name=value", kept in the order given. Errors
// name the option, never its value, since one of them is a password.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velanto::tools {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option, a missing value or a stray argument. "--help" and
// "-h" come back as ("--help", ""); each of `flags` as (flag, ""), which take no value.
std::vector<std::pair<std::string, std::string>> parse_options(
    int argc, char** argv, const std::vector<std::string>& known,
    const std::vector<std::string>& flags = {});

// The value as a finite number; throws UsageError naming the option.
double number_option(const std::string& name, const std::string& value);

}  // namespace velanto::tools
