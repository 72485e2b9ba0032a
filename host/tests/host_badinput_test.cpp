// The window against the real engine with files that are not what they seem:
// damaged, truncated, empty, huge (2 GiB, sparse), unreadable, not a module at
// all, a folder or a missing path, under a folder whose name has spaces and
// non-ASCII letters, handed over through the dialog, the command line and a
// drop. Each logs the load's usual lines ending in "Return: FALSE", changes no
// button, and the window loads and plays a good module afterwards.
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

#include "host/arguments.h"
#include "host/frmMain.h"
#include "host/mdlDialog.h"
#include "imageload/mdlImageMod.h"
#include "tests/support/example_songs.h"
#include "host/tests/skips.h"
#include "tests/support/sound_server.h"

namespace {

QStringList LogLines(const frmMain& w) { return w.txtInfo->toPlainText().split(QLatin1Char('\n')); }

QString States(const frmMain& w) {
    QString s;
    for (bool on :
         {w.cmdMusicLoad->isEnabled(), w.cmdMusicPlay->isEnabled(), w.cmdMusicPause->isEnabled(),
          w.cmdMusicStop->isEnabled(), w.cmdRestart->isEnabled(), w.cmdMusicFree->isEnabled(), w.tmrInfo.isActive()}) {
        s += on ? QLatin1Char('1') : QLatin1Char('0');
    }
    return s;
}

QByteArray Bytes(const testsupport::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

bool Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Root reads any file whatever its mode; without these two capabilities (in this
// thread, which is the one the engine opens files on) it is refused like anyone.
bool SetFileOverrides(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective = on ? (data[0].effective | (bits & data[0].permitted)) : (data[0].effective & ~bits);
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

class BadInputTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp;
    QString dir, good;
    struct Bad {
        const char* what;
        QString path;
    };
    QList<Bad> bad;
    std::unique_ptr<frmMain> window;
    QString chosen;

    frmMain& Start() {
        window = std::make_unique<frmMain>();
        window->FormLoad();
        return *window;
    }

    // The three ways a path reaches the load handler.
    void ThroughDialog(frmMain& w, const QString& path) {
        chosen = path;
        QTest::mouseClick(w.cmdMusicLoad, Qt::LeftButton);
    }
    void ThroughCommandLine(frmMain& w, const QString& path) {
        // As typed in the folder that holds it, relative.
        const QString here = QDir::currentPath();
        QDir::setCurrent(QFileInfo(path).absolutePath());
        const QString argument = ModuleArgument({QStringLiteral("pellumo"), QFileInfo(path).fileName()});
        QDir::setCurrent(here);
        QCOMPARE(argument, QFileInfo(path).absoluteFilePath());
        w.OpenPath(argument);
    }
    void ThroughDrop(frmMain& w, const QString& path) {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &drop);
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp.isValid());
        dir = temp.filePath(QStringLiteral("bad input ü ß 音"));
        QVERIFY(QDir().mkpath(dir));
        good = dir + QStringLiteral("/good tune é.xm");
        QVERIFY(Write(good, Bytes(testsupport::exampleXm())));

        QByteArray damaged = Bytes(testsupport::exampleXm());
        damaged.replace(60, 64, QByteArray(64, '\xFF'));  // header size, counts, orders
        QByteArray truncated = Bytes(testsupport::exampleXm());
        truncated.truncate(truncated.size() / 3);
        const QByteArray text = QByteArrayLiteral("This is a letter, not a module.\n").repeated(100);

        bad = {
            {"damaged", dir + QStringLiteral("/damaged.xm")},
            {"truncated", dir + QStringLiteral("/truncated.xm")},
            {"empty", dir + QStringLiteral("/empty.mod")},
            {"huge", dir + QStringLiteral("/huge 2 GiB.mod")},
            {"unreadable", dir + QStringLiteral("/unreadable.s3m")},
            {"not a module", dir + QStringLiteral("/letter.it")},
            {"folder", dir + QStringLiteral("/a folder.mod")},
            {"missing", dir + QStringLiteral("/missing ø.umx")},
        };
        QVERIFY(Write(bad[0].path, damaged));
        QVERIFY(Write(bad[1].path, truncated));
        QVERIFY(Write(bad[2].path, QByteArray()));
        {
            // A real module at the start of 2 GiB that take no disk space.
            QFile huge(bad[3].path);
            QVERIFY(huge.open(QIODevice::WriteOnly));
            QVERIFY(huge.write(Bytes(testsupport::exampleMod())) > 0);
            QVERIFY(huge.resize(qint64(1) << 31));
        }
        QVERIFY(Write(bad[4].path, Bytes(testsupport::exampleS3m())));
        QVERIFY(QFile::setPermissions(bad[4].path, QFileDevice::Permissions()));
        QVERIFY(Write(bad[5].path, text));
        QVERIFY(QDir().mkpath(bad[6].path));

        mdlDialog::SetDialogRunner([this](mdlDialog::OpenFileRecord& record) -> int32_t {
            if (chosen.isEmpty()) return 0;
            record.file = chosen;
            return 1;
        });
        // Root would read the unreadable file anyway.
        if (geteuid() == 0) QVERIFY(SetFileOverrides(false));
        QFile probe(bad[4].path);
        QVERIFY2(!probe.open(QIODevice::ReadOnly), "the unreadable file can be read");
    }
    void cleanupTestCase() {
        if (geteuid() == 0) SetFileOverrides(true);
        mdlDialog::SetDialogRunner({});
    }
    void cleanup() {
        if (window) window->close();
        window.reset();
    }

    void badFilesLogFalseAndLeaveTheWindowUsable_data() {
        QTest::addColumn<int>("way");
        QTest::newRow("dialog") << 0;
        QTest::newRow("command line") << 1;
        QTest::newRow("drop") << 2;
    }
    void badFilesLogFalseAndLeaveTheWindowUsable() {
        QFETCH(int, way);
        if (!testsupport::soundServerReachable()) PELLUMO_QSKIP(testsupport::NoSoundServer);
        frmMain& w = Start();
        QCOMPARE(States(w), QStringLiteral("1000000"));
        for (const Bad& b : bad) {
            const QStringList before = LogLines(w);
            const auto started = std::chrono::steady_clock::now();
            if (way == 0)
                ThroughDialog(w, b.path);
            else if (way == 1)
                ThroughCommandLine(w, b.path);
            else
                ThroughDrop(w, b.path);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const QStringList log = LogLines(w);
            QVERIFY2(log.size() == before.size() + 4, b.what);
            QCOMPARE(log.mid(before.size()), (QStringList{"****  Function - MusicLoad", b.path, "Return: FALSE", ""}));
            QVERIFY2(States(w) == QStringLiteral("1000000"), b.what);
            QVERIFY2(seconds < 10, b.what);  // refused, not read and mixed for minutes
        }
        // And the window goes on: a good module loads and plays.
        if (way == 0)
            ThroughDialog(w, good);
        else if (way == 1)
            ThroughCommandLine(w, good);
        else
            ThroughDrop(w, good);
        const QStringList log = LogLines(w);
        QCOMPARE(log.mid(log.size() - 4), (QStringList{"****  Function - MusicLoad", good, "Return: TRUE", ""}));
        QCOMPARE(States(w), QStringLiteral("0100111"));
        QTest::mouseClick(w.cmdMusicPlay, Qt::LeftButton);
        QCOMPARE(States(w), QStringLiteral("0011111"));
        QTest::mouseClick(w.cmdMusicFree, Qt::LeftButton);
        QCOMPARE(States(w), QStringLiteral("1000000"));
    }

    // --interpolation NAME picks the resampler's play-flag bits; its value is no module.
    void interpolationOptionIsNoModule() {
        const QString p = QStringLiteral("pellumo"), o = QStringLiteral("--interpolation");
        QCOMPARE(InterpolationArgument({p, o, QStringLiteral("sinc"), QStringLiteral("a.mod")}), 0x20000u);
        QCOMPARE(InterpolationArgument({p, QStringLiteral("--interpolation=cubic")}), 0x10000u);
        QCOMPARE(InterpolationArgument({p, o, QStringLiteral("none")}), 0x4000u);
        QCOMPARE(InterpolationArgument({p, QStringLiteral("a.mod")}), 0u);
        QCOMPARE(ModuleArgument({p, o, QStringLiteral("sinc"), QStringLiteral("/x/a.mod")}),
                 QStringLiteral("/x/a.mod"));
        QCOMPARE(ModuleArgument({p, o, QStringLiteral("sinc")}), QString());
    }

#ifdef PELLUMO_PROGRAM
    // The real program started with a bad module has tried it and stays up: once
    // it has closed the file again (the load is over), or after a while for a file
    // it never opens, it still answers a request to close, and closes cleanly.
    void programStartedWithABadModuleStaysUp() {
        for (const Bad& b : {bad[3], bad[6], bad[2]}) {
            const QByteArray path = QFile::encodeName(b.path);
            const int watch = inotify_init1(IN_CLOEXEC);
            QVERIFY(watch >= 0);
            QVERIFY2(inotify_add_watch(watch, path.constData(), IN_CLOSE_NOWRITE) >= 0, b.what);
            const pid_t pid = fork();
            QVERIFY(pid >= 0);
            if (pid == 0) {
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
                execl(PELLUMO_PROGRAM, PELLUMO_PROGRAM, path.constData(), static_cast<char*>(nullptr));
                _exit(127);
            }
            // A file the engine refuses by its size alone is never opened, so
            // the close is waited for only a while.
            pollfd ready{watch, POLLIN, 0};
            poll(&ready, 1, 5000);
            close(watch);
            int status = 0;
            const bool running = waitpid(pid, &status, WNOHANG) == 0;
            // The program is ended before any check can return, so that no
            // window outlives the test.
            kill(pid, SIGTERM);
            const pid_t reaped = waitpid(pid, &status, 0);
            QVERIFY2(running, b.what);
            QCOMPARE(reaped, pid);
            QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, b.what);
        }
    }
#endif
};

PELLUMO_QTEST_MAIN(BadInputTest)
#include "host_badinput_test.moc"
