#include "command_line.h"

#include <QCoreApplication>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "agent/system/version.h"

namespace velanto::tools {

double number_option(const std::string& name, const std::string& value) {
    // from_chars ignores the locale that Qt sets up.
    double number = 0;
    const char* last = value.data() + value.size();
    const char* first = value.data() + (value.rfind('+', 0) == 0 ? 1 : 0);
    const auto res = std::from_chars(first, last, number);
    if (value.empty() || res.ec != std::errc() || res.ptr != last || !std::isfinite(number))
        throw UsageError(name + " needs a number");
    return number;
}

CommandLine::CommandLine(const QString& about) {
    QCoreApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    parser_.setApplicationDescription(about);
    // "-room" reads as "--room", and a mistyped "-bogus" is named as one option, not letters.
    parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser_.addHelpOption();
}

void CommandLine::option(const QString& name, const QString& value_name, const QString& description) {
    // velanto-make-manifest's --version names the release it describes.
    if (name == QLatin1String("version")) takes_version_value_ = true;
    parser_.addOption(QCommandLineOption(name, description, value_name));
}

void CommandLine::flag(const QString& name, const QString& description) {
    parser_.addOption(QCommandLineOption(name, description));
}

std::optional<OptionList> CommandLine::parse(const QStringList& arguments) {
    // Where --version takes a value, the program's own version is -v, or --version alone.
    const QCommandLineOption version =
        takes_version_value_ ? QCommandLineOption(QStringLiteral("v"), QStringLiteral("Displays version information."))
                             : parser_.addVersionOption();
    if (takes_version_value_) parser_.addOption(version);
    const bool version_alone = takes_version_value_ && arguments.size() == 2 && arguments[1] == QLatin1String("--version");

    if (!version_alone && !parser_.parse(arguments)) throw UsageError(parser_.errorText().toStdString());
    if (!version_alone && (parser_.isSet(QStringLiteral("help")) || parser_.isSet(QStringLiteral("help-all")))) {
        std::fputs(parser_.helpText().toUtf8().constData(), stdout);
        return std::nullopt;
    }
    if (version_alone || parser_.isSet(version)) {
        const QString line = QCoreApplication::applicationName() + ' ' + QCoreApplication::applicationVersion() + '\n';
        std::fputs(line.toUtf8().constData(), stdout);
        return std::nullopt;
    }
    if (!parser_.positionalArguments().isEmpty()) throw UsageError("unexpected argument (options start with --)");

    // Qt keeps each option's values apart; the names come in the order given.
    OptionList options;
    std::map<QString, qsizetype> seen;
    for (const QString& name : parser_.optionNames()) {
        const QStringList values = parser_.values(name);
        const qsizetype index = seen[name]++;
        options.emplace_back("--" + name.toStdString(), index < values.size() ? values[index].toStdString() : "");
    }
    return options;
}

}  // namespace velanto::tools
