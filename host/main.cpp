// pellumo [MODULE]: the player window; loads MODULE at start when given.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "host/frmMain.h"
#include "host/mdlDialog.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellumo"));

    // The window changes to the program's folder when it loads, so a module named
    // on the command line is resolved against the folder the user started in.
    QString module;
    const QStringList args = QApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i].startsWith(QLatin1Char('-')) && args[i] != QLatin1String("-")) continue;
        module = QFileInfo(args[i]).absoluteFilePath();
        break;
    }
    mdlDialog::OFN.initialDir = QDir::currentPath();

    frmMain window;
    window.FormLoad();
    if (!module.isEmpty()) window.OpenPath(module);
    return QApplication::exec();
}
