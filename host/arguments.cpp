#include "host/arguments.h"

#include <QFileInfo>

QString ModuleArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1Char('-')) && arguments[i] != QLatin1String("-")) continue;
        if (arguments[i].isEmpty()) continue;
        return QFileInfo(arguments[i]).absoluteFilePath();
    }
    return QString();
}
