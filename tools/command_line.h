#pragma once
// The tools' command lines, on Qt's parser: "--name value" or "--name=value", --help and
// --version as every Qt program has them. Errors name the option, never its value, since one
// of them is a password.

#include <QCommandLineParser>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velanto::tools {

// A wrong command line: the tools print it on one line and exit 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value as a finite number; throws UsageError naming the option.
double number_option(const std::string& name, const std::string& value);

// Options as given, in their order, as ("--name", value); a flag's value is empty. The order
// matters where one option belongs to the one before it (a room's password).
using OptionList = std::vector<std::pair<std::string, std::string>>;

class CommandLine {
public:
    // `about` follows the usage line in the help text. Needs the QCoreApplication.
    explicit CommandLine(const QString& about);

    void option(const QString& name, const QString& value_name, const QString& description);
    void flag(const QString& name, const QString& description);

    // The options given; nothing after printing the help or the version on standard output, as
    // asked. Throws UsageError for an unknown option, a missing value, a value after a flag or
    // an argument that is no option.
    std::optional<OptionList> parse(const QStringList& arguments);

private:
    QCommandLineParser parser_;
    bool takes_version_value_ = false;
};

}  // namespace velanto::tools
