// pellumo [MODULE]: the player window; loads MODULE at start when given.
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host/arguments.h"
#include "host/frmMain.h"
#include "host/mdlDialog.h"

namespace {

// A termination signal (Ctrl+C in the terminal, a session ending) closes the
// window like its close button, so the output is freed and the engine released.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

void CloseOnSignals(frmMain& window) {
    if (pipe(signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
        char byte;
        [[maybe_unused]] const ssize_t got = read(signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        window.close();
    });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

const char HelpText[] =
    "Usage: pellumo [OPTION]... [MODULE]\n"
    "The Pellumo player window for tracker music modules (MOD, S3M, XM, IT, MTM and\n"
    "modules inside UMX packages); loads MODULE at start when given.\n"
    "\n"
    "Options:\n"
    "  --interpolation NAME  the resampler: none, linear (the default), cubic or sinc\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "pellumo-play plays modules in the terminal, pellumo-render renders them to files.\n";

// --help and --version are answered before the window system is reached, so they
// work where there is no display. Returns true when one of them was answered.
bool AnsweredInformationRequest(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--interpolation") == 0) {
            ++i;  // its value
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(HelpText, stdout);
            return true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("pellumo " PELLUMO_VERSION);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (AnsweredInformationRequest(argc, argv)) return 0;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pellumo"));

    // The window changes to the program's folder when it loads, so a module named
    // on the command line is resolved against the folder the user started in.
    const QString module = ModuleArgument(QApplication::arguments());
    mdlDialog::OFN.initialDir = QDir::currentPath();

    frmMain window;
    CloseOnSignals(window);
    window.SetInterpolation(InterpolationArgument(QApplication::arguments()));
    window.FormLoad();
    if (!module.isEmpty()) window.OpenPath(module);
    return QApplication::exec();
}
