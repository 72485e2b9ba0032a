/*
 * Scans pellumo's command line, skipping the program name, once for the module path and once for
 * the resampler name; each scan steps over the value that follows a bare --interpolation.
 */
#include "host/arguments.h"

#include <QFileInfo>

#include "engine/engine.h"

namespace {

const QString InterpolationOption = QStringLiteral("--interpolation");

}  // namespace

QString ModuleArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == InterpolationOption) {
            ++i;  // its value
            continue;
        }
        // A lone "-" counts as a module name; "--interpolation=NAME" and other words starting with
        // a dash are skipped.
        if (arguments[i].startsWith(QLatin1Char('-')) && arguments[i] != QLatin1String("-")) continue;
        if (arguments[i].isEmpty()) continue;
        return QFileInfo(arguments[i]).absoluteFilePath();
    }
    return QString();
}

uint32_t InterpolationArgument(const QStringList& arguments) {
    QString name;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // Later occurrences overwrite earlier ones, so the last name given decides; "linear" falls
        // through to 0.
        if (arguments[i] == InterpolationOption && i + 1 < arguments.size()) name = arguments[i + 1];
        if (arguments[i].startsWith(InterpolationOption + QLatin1Char('=')))
            name = arguments[i].mid(InterpolationOption.size() + 1);
    }
    if (name == QLatin1String("none")) return engine::MusicNoInterpolation;
    if (name == QLatin1String("cubic")) return engine::MusicCubic;
    if (name == QLatin1String("sinc")) return engine::MusicSinc;
    return 0;
}
