// The window against a scripted engine: start and close sequences, the button
// states after every handler and result, the log, the dialog, the displays.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "host/frmMain.h"
#include "host/mdlDialog.h"
#include "host/tests/scripted_engine.h"

using scripted::calls;
using scripted::script;

namespace {

// The log ends each entry with a newline, so the split list ends with an empty string; this is why
// every expected log below closes with "".
QStringList LogLines(const frmMain& w) { return w.txtInfo->toPlainText().split(QLatin1Char('\n')); }

// Load Play Pause Stop Restart Free Timer, as '1'/'0'.
QString States(const frmMain& w) {
    // Builds one character per control in the order Load, Play, Pause, Stop, Restart, Free, Timer.
    // For example, after a successful load the result is "0100111": Play, Restart, Free and the
    // timer are on, and Load, Pause and Stop are off.
    QString s;
    for (bool on :
         {w.cmdMusicLoad->isEnabled(), w.cmdMusicPlay->isEnabled(), w.cmdMusicPause->isEnabled(),
          w.cmdMusicStop->isEnabled(), w.cmdRestart->isEnabled(), w.cmdMusicFree->isEnabled(), w.tmrInfo.isActive()}) {
        s += on ? QLatin1Char('1') : QLatin1Char('0');
    }
    return s;
}

// The dialog stand-in: records what it was handed and answers with `path`, or
// cancels when `path` is empty.
struct FakeDialog {
    // An empty path makes the runner return 0 and leave the record as it was, which is how the
    // tests cancel.
    QString path;
    // Counts every run of the dialog, including cancelled ones. Tests use it to tell a dialog that
    // never opened from one that opened and was cancelled.
    int runs = 0;
    // A copy of the record taken before the runner writes the answer. It therefore holds the field
    // as the window prepared it, for example 260 NULs rather than the chosen path.
    mdlDialog::OpenFileRecord seen;
    // The lambda holds this FakeDialog's address. init assigns a fresh value to the same member
    // and installs again, so the address the runner uses stays valid for the whole test object.
    void Install() {
        mdlDialog::SetDialogRunner([this](mdlDialog::OpenFileRecord& record) -> int32_t {
            ++runs;
            seen = record;
            if (path.isEmpty()) return 0;
            // Pads the answer with NULs up to maxFile, as a fixed-size buffer would come back, so
            // the window's trimming is exercised. With a path longer than maxFile, std::max gives
            // zero padding and the path goes back whole.
            record.file = path + QString(std::max<qsizetype>(0, record.maxFile - path.size()), QChar(u'\0'));
            return 1;
        });
    }
};

// Has a space in it, so every expected call and log line also checks that the path arrives
// unsplit.
const QString ModulePath = QStringLiteral("/music/song one.mod");

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<frmMain> window;
    FakeDialog dialog;

    // FormLoad is called separately from construction. Tests that build a bare frmMain therefore
    // see the window before any engine call, and windowAndStartSettings checks that calls is then
    // empty.
    frmMain& Start() {
        window = std::make_unique<frmMain>();
        window->FormLoad();
        return *window;
    }
    // Started and a module loaded through the Load button.
    frmMain& Loaded() {
        // Relies on the scripted engine's default results letting the load succeed. Tests that use
        // this helper then click Play, which Click requires to be enabled.
        frmMain& w = Start();
        dialog.path = ModulePath;
        QTest::mouseClick(w.cmdMusicLoad, Qt::LeftButton);
        return w;
    }
    void Click(QPushButton* button) {
        // A failed QVERIFY2 returns only from this helper, not from the calling test. Callers that
        // go on after a Click must check QTest::currentTestFailed, as buttonStateTable does.
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName() + " is disabled"));
        QTest::mouseClick(button, Qt::LeftButton);
    }

  private slots:
    // Runs before every test: it clears the scripted results and call record and installs a fresh
    // FakeDialog. It also sets the C locale so the CPU label formats with a '.', which
    // cpuLabelFollowsTheUsersNumberFormat then overrides for one row at a time.
    void init() {
        scripted::Reset();
        dialog = FakeDialog{};
        dialog.Install();
        QLocale::setDefault(QLocale::c());
    }
    // Destroying the window releases the engine by itself (see
    // destroyingWithoutCloseStillReleases), so each test starts against a freed engine.
    void cleanup() { window.reset(); }

    void startLogReadsLineByLine() {
        frmMain& w = Start();
        QCOMPARE(LogLines(w), (QStringList{"", "****  Function - Init", "Return: TRUE", ""}));
        // The start sequence the window must make, in this order: the image first, then the
        // output, then a read of the volume for the bar.
        QCOMPARE(calls, (QStringList{"ImageInit(0)", "Init(-1,44100,0)", "GetVolume()"}));
        QCOMPARE(w.Initialised, static_cast<int16_t>(-1));
        QCOMPARE(States(w), QStringLiteral("1000000"));
        QCOMPARE(w.focusWidget(), w.cmdMusicLoad);
        QVERIFY(w.vsrVolume->isEnabled());
        QVERIFY(w.isVisible());
    }

    // Three starts: no image at all, an image whose Init fails, and both succeeding. On close,
    // Free is expected only when Init succeeded, and ImageFree is expected every time.
    void startAndCloseSequences_data() {
        QTest::addColumn<quintptr>("imageInit");
        QTest::addColumn<int>("init");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<bool>("volumeEnabled");
        QTest::addColumn<QStringList>("closeCalls");
        QTest::newRow("no image") << static_cast<quintptr>(0) << 1 << QStringList{"", "ERROR ImageInit"} << false
                                  << QStringList{"ImageFree()"};
        QTest::newRow("Init fails") << static_cast<quintptr>(0x10000) << 0
                                    << QStringList{"", "****  Function - Init", "Return: FALSE", ""} << true
                                    << QStringList{"ImageFree()"};
        QTest::newRow("Init succeeds") << static_cast<quintptr>(0x10000) << 1
                                       << QStringList{"", "****  Function - Init", "Return: TRUE", ""} << true
                                       << QStringList{"Free()", "ImageFree()"};
    }
    void startAndCloseSequences() {
        QFETCH(quintptr, imageInit);
        QFETCH(int, init);
        QFETCH(QStringList, log);
        QFETCH(bool, volumeEnabled);
        QFETCH(QStringList, closeCalls);
        script.imageInit = imageInit;
        script.init = static_cast<uint16_t>(init);
        frmMain& w = Start();
        QCOMPARE(LogLines(w), log);
        QCOMPARE(w.vsrVolume->isEnabled(), volumeEnabled);
        // Load is enabled only when both ImageInit and Init succeeded.
        QCOMPARE(States(w).left(1), QString(init && imageInit ? "1" : "0"));
        // With no image, Init must not be tried at all.
        if (!imageInit) QVERIFY(scripted::CallsTo("Init(").isEmpty());
        calls.clear();
        // close must be accepted. Then reset destroys the closed window, and the unchanged call
        // list proves the destructor does not call Free or ImageFree a second time.
        QVERIFY(w.close());
        QCOMPARE(calls, closeCalls);
        // Destroying the closed window does not release anything twice.
        window.reset();
        QCOMPARE(calls, closeCalls);
    }

    // The runner closes the window while the dialog is "open" and then still answers with a path.
    // The load handler must see that the window has closed and must not pass the path on.
    void nothingReachesTheEngineAfterTheWindowClosed() {
        frmMain& w = Loaded();
        Click(w.cmdMusicFree);
        // The window closes while the dialog is open; the dialog then returns a path.
        mdlDialog::SetDialogRunner([&w](mdlDialog::OpenFileRecord& record) -> int32_t {
            w.close();
            record.file = ModulePath;
            return 1;
        });
        calls.clear();
        w.cmdMusicLoad_Click();
        // Only the release made by close itself; no MusicLoad or MusicGetLength follows.
        QCOMPARE(calls, (QStringList{"Free()", "ImageFree()"}));
        calls.clear();
        // Every handler is called directly, bypassing the disabled buttons, to show that each one
        // checks whether the window has closed before touching the engine.
        w.cmdMusicPlay_Click();
        w.cmdMusicPause_Click();
        w.cmdMusicStop_Click();
        w.cmdRestart_Click();
        w.cmdMusicFree_Click();
        w.tmrInfo_Timer();
        w.picPosition_MouseDown(QPointF(10, 3));
        w.vsrVolume_Change(20);
        w.OpenPath(ModulePath);
        QVERIFY(calls.isEmpty());
    }

    void closingWithSongLoadedStillFreesEngineAndImage() {
        frmMain& w = Loaded();
        Click(w.cmdMusicPlay);
        calls.clear();
        // Closing while playing also stops the timer, so no tick can reach a freed engine.
        QVERIFY(w.close());
        QCOMPARE(calls, (QStringList{"Free()", "ImageFree()"}));
        QVERIFY(!w.tmrInfo.isActive());
    }

    void destroyingWithoutCloseStillReleases() {
        Start();
        calls.clear();
        window.reset();
        QCOMPARE(calls, (QStringList{"Free()", "ImageFree()"}));
    }

    void controlsAndGeometry_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("rect");
        // twips / 15
        QTest::newRow("txtInfo") << "txtInfo" << QRect(2, 2, 307, 133);
        QTest::newRow("vsrVolume") << "vsrVolume" << QRect(316, 0, 9, 137);
        QTest::newRow("lblCPU") << "lblCPU" << QRect(256, 141, 73, 12);
        QTest::newRow("picPosition") << "picPosition" << QRect(4, 144, 252, 9);
        QTest::newRow("cmdMusicLoad") << "cmdMusicLoad" << QRect(8, 160, 57, 25);
        QTest::newRow("cmdMusicPlay") << "cmdMusicPlay" << QRect(88, 160, 33, 25);
        QTest::newRow("cmdMusicPause") << "cmdMusicPause" << QRect(128, 160, 33, 25);
        QTest::newRow("cmdMusicStop") << "cmdMusicStop" << QRect(168, 160, 33, 25);
        QTest::newRow("cmdRestart") << "cmdRestart" << QRect(208, 160, 33, 25);
        QTest::newRow("cmdMusicFree") << "cmdMusicFree" << QRect(264, 160, 57, 25);
    }
    void controlsAndGeometry() {
        QFETCH(QString, name);
        QFETCH(QRect, rect);
        frmMain w;
        auto* control = w.findChild<QWidget*>(name);
        QVERIFY(control != nullptr);
        QCOMPARE(control->geometry(), rect);
        // Before FormLoad only the log, the CPU label and the position bar are enabled. Every
        // button and the volume bar start disabled until the start sequence turns them on.
        QCOMPARE(control->isEnabled(), name == "lblCPU" || name == "txtInfo" || name == "picPosition");
    }

    void windowAndStartSettings() {
        frmMain w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Pellumo"));
        QCOMPARE(w.size(), QSize(329, 193));
        // Equal minimum and maximum sizes make the window fixed-size at 329 by 193.
        QCOMPARE(w.minimumSize(), w.maximumSize());
        QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!w.windowIcon().isNull());
        QVERIFY(w.windowIcon().availableSizes().contains(QSize(16, 16)));
        QVERIFY(w.windowIcon().availableSizes().contains(QSize(32, 32)));
        QVERIFY(w.txtInfo->isReadOnly());
        QCOMPARE(w.txtInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // 8.25 points is checked exactly, so a font size rounded to 8 or 9 fails.
        QCOMPARE(w.txtInfo->font().pointSizeF(), 8.25);
        // Courier New, or the system's monospace font: every character as wide.
        for (QWidget* text : {static_cast<QWidget*>(w.txtInfo), static_cast<QWidget*>(w.lblCPU)}) {
            const QFontMetrics metrics(text->font());
            QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
            QCOMPARE(metrics.horizontalAdvance(QLatin1Char('.')), metrics.horizontalAdvance(QLatin1Char('%')));
        }
        QCOMPARE(w.lblCPU->text(), QStringLiteral("CPU%"));
        QCOMPARE(w.lblCPU->alignment(), Qt::AlignCenter);
        QCOMPARE(w.lblCPU->font().pointSizeF(), 8.25);
        QCOMPARE(w.cmdMusicLoad->text(), QStringLiteral("Load"));
        QCOMPARE(w.cmdMusicFree->text(), QStringLiteral("Free"));
        for (QPushButton* b : {w.cmdMusicPlay, w.cmdMusicPause, w.cmdMusicStop, w.cmdRestart}) {
            QVERIFY(!b->icon().isNull());
        }
        QCOMPARE(w.vsrVolume->minimum(), 0);
        QCOMPARE(w.vsrVolume->maximum(), 100);
        QCOMPARE(w.vsrVolume->pageStep(), 10);
        QCOMPARE(w.vsrVolume->singleStep(), 1);
        QCOMPARE(w.vsrVolume->orientation(), Qt::Vertical);
        QCOMPARE(w.tmrInfo.interval(), 250);
        QVERIFY(!w.tmrInfo.isActive());
        QCOMPARE(w.picSlider->parentWidget(), w.picPosition);
        QCOMPARE(w.picSlider->size(), QSize(7, 7));
        // The bar's own scale is 250 units wide. The marker positions and the XToOrder tests all
        // measure against this value.
        QCOMPARE(w.picPosition->ScaleWidth(), 250);
        // All seven states are off before FormLoad, including the timer.
        QCOMPARE(States(w), QStringLiteral("0000000"));
        QVERIFY(calls.isEmpty());  // nothing reaches the engine before the window loads
    }

    // Each row: the steps "operation=result" from a started window and the states
    // (Load Play Pause Stop Restart Free Timer) and last log lines afterwards.
    void buttonStateTable_data() {
        // A step is "operation=result", and the result is put into the scripted engine just before
        // the matching button is clicked. "free" takes no result.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("states");
        QTest::addColumn<QStringList>("logTail");
        const QString T = "Return: TRUE", F = "Return: FALSE";
        const QString load = "****  Function - MusicLoad", play = "****  Function - MusicPlay",
                      pause = "****  Function - MusicPause", stop = "****  Function - MusicStop",
                      restart = "****  Function - MusicPlayEX", free = "****  Procedure - MusicFree";
        QTest::newRow("load TRUE") << QStringList{"load=1"} << "0100111" << QStringList{load, ModulePath, T, ""};
        QTest::newRow("load FALSE") << QStringList{"load=0"} << "1000000" << QStringList{load, ModulePath, F, ""};
        QTest::newRow("play TRUE") << QStringList{"load=1", "play=1"} << "0011111" << QStringList{play, T, ""};
        QTest::newRow("play FALSE") << QStringList{"load=1", "play=0"} << "0000111" << QStringList{play, F, ""};
        // 65536 has a zero low word and is still treated as success, so the window tests the whole
        // 32-bit result of MusicPlay and not only its low word.
        QTest::newRow("play high word counts")
            << QStringList{"load=1", "play=65536"} << "0011111" << QStringList{play, T, ""};
        QTest::newRow("pause TRUE") << QStringList{"load=1", "play=1", "pause=1"} << "0101111"
                                    << QStringList{pause, T, ""};
        QTest::newRow("pause FALSE") << QStringList{"load=1", "play=1", "pause=0"} << "0001111"
                                     << QStringList{pause, F, ""};
        QTest::newRow("pause then play") << QStringList{"load=1", "play=1", "pause=1", "play=1"} << "0011111"
                                         << QStringList{play, T, ""};
        // A successful stop turns Play back on and leaves Pause as it was. In this row Pause was
        // on while playing, giving "0110111"; in "stop after pause" it was off, giving "0100111".
        QTest::newRow("stop TRUE keeps Pause")
            << QStringList{"load=1", "play=1", "stop=1"} << "0110111" << QStringList{stop, T, ""};
        QTest::newRow("stop FALSE") << QStringList{"load=1", "play=1", "stop=0"} << "0010111"
                                    << QStringList{stop, F, ""};
        QTest::newRow("stop after pause keeps Pause off")
            << QStringList{"load=1", "play=1", "pause=1", "stop=1"} << "0100111" << QStringList{stop, T, ""};
        QTest::newRow("restart TRUE") << QStringList{"load=1", "restart=1"} << "0011111" << QStringList{restart, T, ""};
        // A refused restart leaves the same states as a successful one: only the logged result
        // differs.
        QTest::newRow("restart FALSE") << QStringList{"load=1", "restart=0"} << "0011111"
                                       << QStringList{restart, F, ""};
        QTest::newRow("restart after pause")
            << QStringList{"load=1", "play=1", "pause=1", "restart=1"} << "0011111" << QStringList{restart, T, ""};
        QTest::newRow("free while playing")
            << QStringList{"load=1", "play=1", "free"} << "1000000" << QStringList{free, "MusicFree - OK!", ""};
        QTest::newRow("free after stop") << QStringList{"load=1", "play=1", "stop=1", "free"} << "1000000"
                                         << QStringList{free, "MusicFree - OK!", ""};
        QTest::newRow("load again after free")
            << QStringList{"load=1", "free", "load=1"} << "0100111" << QStringList{load, ModulePath, T, ""};
    }
    void buttonStateTable() {
        QFETCH(QStringList, steps);
        QFETCH(QString, states);
        QFETCH(QStringList, logTail);
        frmMain& w = Start();
        dialog.path = ModulePath;
        for (const QString& step : steps) {
            const QString op = step.section('=', 0, 0);
            // For "free" there is no '=', so section returns an empty string, toUInt returns 0,
            // and the value goes unused.
            const uint32_t result = step.section('=', 1, 1).toUInt();
            if (op == "load") {
                // MusicLoad, MusicPause and MusicStop results are stored as 16 bits. MusicPlay and
                // MusicPlayEX keep 32 bits, which the row with 65536 depends on.
                script.musicLoad = static_cast<uint16_t>(result);
                Click(w.cmdMusicLoad);
            } else if (op == "play") {
                script.musicPlay = static_cast<int32_t>(result);
                Click(w.cmdMusicPlay);
            } else if (op == "pause") {
                script.musicPause = static_cast<uint16_t>(result);
                Click(w.cmdMusicPause);
            } else if (op == "stop") {
                script.musicStop = static_cast<uint16_t>(result);
                Click(w.cmdMusicStop);
            } else if (op == "restart") {
                script.musicPlayEX = static_cast<int32_t>(result);
                Click(w.cmdRestart);
            } else if (op == "free") {
                Click(w.cmdMusicFree);
            } else {
                QFAIL(qPrintable("unknown step " + step));
            }
            // Click reports a disabled button only by failing inside itself, so the loop stops
            // here instead of clicking on with the wrong states.
            if (QTest::currentTestFailed()) return;
        }
        QCOMPARE(States(w), states);
        const QStringList log = LogLines(w);
        QCOMPARE(log.mid(log.size() - logTail.size()), logTail);
        // Whenever Load ends up enabled, focus must be back on it.
        if (states.startsWith('1')) QCOMPARE(w.focusWidget(), w.cmdMusicLoad);
    }

    void loadDialogIsPreparedAndItsPathReachesTheEngine() {
        frmMain& w = Start();
        dialog.path = ModulePath;
        calls.clear();
        Click(w.cmdMusicLoad);
        QCOMPARE(dialog.runs, 1);
        QCOMPARE(dialog.seen.owner, &w);
        QCOMPARE(dialog.seen.title, QStringLiteral("Load Module"));
        // The window's "description|patterns" filter, after every '|' is turned into a NUL.
        // Because the filter ends with '|', the prepared string ends with a NUL as well.
        QCOMPARE(dialog.seen.filter, QStringLiteral("Supported Modules (it xm s3m mtm mod umx)") + QChar(u'\0') +
                                         QStringLiteral("*.xm;*.mod;*.s3m;*.it;*.mtm;*.umx") + QChar(u'\0'));
        // 260 is mdlDialog::FileBufferSize. The field is handed over filled with NULs, and the
        // fake dialog pads its answer back to this length.
        QCOMPARE(dialog.seen.maxFile, 260);
        QCOMPARE(dialog.seen.file, QString(260, QChar(u'\0')));
        // The padded answer is trimmed at its first NUL before the window keeps it and passes it
        // on.
        QCOMPARE(mdlDialog::OFN.file, ModulePath);  // no trailing NULs
        QCOMPARE(calls, (QStringList{"MusicLoad(0,\"" + ModulePath + "\",0,0,518)", "MusicGetLength(0)"}));
        // 4 comes from the scripted MusicGetLength, which the load calls right after MusicLoad
        // succeeds.
        QCOMPARE(w.SongLength, 4);
    }

    // The real dialog: owned by the window, titled, one filter entry; what the
    // user picks reaches the engine, a cancel reaches nothing.
    void realFileDialog_data() {
        QTest::addColumn<bool>("accept");
        QTest::newRow("open") << true;
        QTest::newRow("cancel") << false;
    }
    // Runs the real QFileDialog and drives it from a timer, because cmdMusicLoad_Click blocks in
    // the dialog's own event loop until the dialog is accepted or rejected.
    void realFileDialog() {
        QFETCH(bool, accept);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString picked = dir.filePath(QStringLiteral("tune.mod"));
        for (const QString& name : {QStringLiteral("tune.mod"), QStringLiteral("notes.txt")}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // An empty runner puts back mdlDialog::RunFileDialog, so this test goes through the real
        // dialog.
        mdlDialog::SetDialogRunner({});
        mdlDialog::OFN.initialDir = dir.path();
        frmMain& w = Start();
        const QString logBefore = w.txtInfo->toPlainText();
        calls.clear();

        QString title, directory;
        QStringList filters;
        QWidget* owner = nullptr;
        bool seen = false;
        QTimer poll;
        poll.setInterval(20);
        // Checks every 20 ms for a visible modal file dialog. It reads the dialog's settings first
        // and then accepts or rejects it, so the checks after the click see what the dialog was
        // given.
        connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible()) return;
            poll.stop();
            seen = true;
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            owner = dialog->parentWidget();
            directory = dialog->directory().absolutePath();
            if (accept) {
                // Type the name as a user would: selecting it in the list depends on
                // the dialog having listed its folder, which it does in the background.
                if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(picked);
                else
                    dialog->selectFile(picked);
                static_cast<QDialog*>(dialog)->accept();
            } else {
                dialog->reject();
            }
        });
        poll.start();
        // Never hang: a dialog that was not recognised is closed after a while.
        QTimer::singleShot(10000, &poll, [] {
            if (auto* dialog = QApplication::activeModalWidget()) dialog->close();
        });
        w.cmdMusicLoad_Click();
        // Stops polling whether or not a dialog was seen; if none was, the check on seen fails the
        // test.
        poll.stop();

        QVERIFY(seen);
        QCOMPARE(title, QStringLiteral("Load Module"));
        QCOMPARE(owner, &w);
        // The one NUL-separated filter pair turns into a single Qt name filter, with the
        // semicolons replaced by spaces.
        QCOMPARE(filters, QStringList{"Supported Modules (it xm s3m mtm mod umx) (*.xm *.mod *.s3m *.it *.mtm *.umx)"});
        QCOMPARE(directory, QDir(dir.path()).absolutePath());
        if (accept) {
            QCOMPARE(scripted::CallsTo("MusicLoad"), QStringList{"MusicLoad(0,\"" + picked + "\",0,0,518)"});
            QCOMPARE(mdlDialog::OFN.file, picked);
            // The next dialog opens where this file was.
            QCOMPARE(mdlDialog::OFN.initialDir, QDir(dir.path()).absolutePath());
        } else {
            QVERIFY(calls.isEmpty());
            QCOMPARE(w.txtInfo->toPlainText(), logBefore);
        }
    }

    // A cancel must leave no trace: no log line, no engine call, and the same button states.
    void cancellingTheDialogLogsNothingAndChangesNoButton() {
        frmMain& w = Start();
        const QString before = w.txtInfo->toPlainText();
        dialog.path.clear();
        calls.clear();
        Click(w.cmdMusicLoad);
        // The dialog did run; the log stays empty only because it was cancelled, not because the
        // dialog never opened.
        QCOMPARE(dialog.runs, 1);
        QCOMPARE(w.txtInfo->toPlainText(), before);
        QCOMPARE(States(w), QStringLiteral("1000000"));
        QVERIFY(calls.isEmpty());
    }

    // The path grows past 700 characters, far beyond the 260-character field. FakeDialog then adds
    // no padding, and the whole path must reach OFN.file, the engine and the log.
    void aPathLongerThanTheFileBufferIsNotCut() {
        frmMain& w = Start();
        QString longPath = QStringLiteral("/music");
        while (longPath.size() < 700) longPath += QStringLiteral("/a folder with a long name");
        longPath += QStringLiteral("/tune.xm");
        dialog.path = longPath;
        Click(w.cmdMusicLoad);
        QCOMPARE(mdlDialog::OFN.file, longPath);
        QCOMPARE(scripted::CallsTo("MusicLoad"), QStringList{"MusicLoad(0,\"" + longPath + "\",0,0,518)"});
        QVERIFY(LogLines(w).contains(longPath));
    }

    // The recorded MusicLoad argument must compare equal to the Unicode path, so the umlauts, the
    // dash and the snowman survive the conversion to the engine and back.
    void nonAsciiPathReachesTheEngineInTheFileSystemEncoding() {
        frmMain& w = Start();
        dialog.path = QStringLiteral("/music/Zwölf Töne — ☃.it");
        Click(w.cmdMusicLoad);
        QCOMPARE(scripted::CallsTo("MusicLoad"), QStringList{"MusicLoad(0,\"" + dialog.path + "\",0,0,518)"});
    }

    void filterAndPathHelpers() {
        const QChar nul(u'\0');
        // Each '|' becomes one NUL, and text without a '|' comes back unchanged.
        QCOMPARE(mdlDialog::FilterToNul("a|b|c"), QString("a") + nul + "b" + nul + "c");
        QCOMPARE(mdlDialog::FilterToNul("none"), QStringLiteral("none"));
        // TrimNul stops at the first NUL, so anything after it, even after several NULs, is
        // dropped.
        QCOMPARE(mdlDialog::TrimNul(QString("path") + nul + nul + "junk"), QStringLiteral("path"));
        QCOMPARE(mdlDialog::TrimNul(QStringLiteral("whole")), QStringLiteral("whole"));
        // A leading NUL gives an empty string.
        QCOMPARE(mdlDialog::TrimNul(QString(nul) + "x"), QString());
    }

    void stopWhilePlayingRewindsToTheStart() {
        frmMain& w = Loaded();
        Click(w.cmdMusicPlay);
        calls.clear();
        Click(w.cmdMusicStop);
        // A successful stop is followed by a rewind to order 0, and MusicSetPosition comes after
        // MusicStop.
        QCOMPARE(calls, (QStringList{"MusicStop()", "MusicSetPosition(0)"}));
        QVERIFY(w.cmdMusicPlay->isEnabled());
        QVERIFY(w.cmdMusicPause->isEnabled());
        // A refused stop does not rewind.
        Click(w.cmdMusicPlay);
        script.musicStop = 0;
        calls.clear();
        Click(w.cmdMusicStop);
        // With the stop refused, no MusicSetPosition follows.
        QCOMPARE(calls, QStringList{"MusicStop()"});
    }

    void restartPlaysFromTheBeginningKeepingFlags() {
        frmMain& w = Loaded();
        calls.clear();
        Click(w.cmdRestart);
        QCOMPARE(calls, QStringList{"MusicPlayEX(0,-1,1)"});
    }

    // Free stops the song only when MusicIsActive reports it active. It then runs the timer
    // handler once (CpuLoad, MusicGetPosition) and then calls MusicFree, so the label and marker
    // show the final state.
    void freeStopsRunsTheTimerOnceAndReenablesLoad_data() {
        QTest::addColumn<int>("active");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("active") << 1
                                << QStringList{"MusicIsActive()", "MusicStop()", "CpuLoad()", "MusicGetPosition()",
                                               "MusicFree()"};
        QTest::newRow("not active") << 0
                                    << QStringList{"MusicIsActive()", "CpuLoad()", "MusicGetPosition()", "MusicFree()"};
    }
    void freeStopsRunsTheTimerOnceAndReenablesLoad() {
        QFETCH(int, active);
        QFETCH(QStringList, expected);
        frmMain& w = Loaded();
        Click(w.cmdMusicPlay);
        script.musicIsActive = active;
        script.cpuLoad = 1.5f;
        script.musicGetPosition = 0x00200003;  // the state after stopping: order 3, row 32
        // Moves the marker off 182 first, so the check below proves that the last tick placed it.
        w.SetSlider(2);
        calls.clear();
        Click(w.cmdMusicFree);
        QCOMPARE(calls, expected);
        QCOMPARE(w.lblCPU->text(), QStringLiteral("CPU:1.50%"));
        // Order 3 of 4 across the 243-unit free track is 182.25, shown at 182.
        QCOMPARE(w.picSlider->x() - w.picPosition->contentsRect().left(), 182);  // 3/4 of 243
        QVERIFY(!w.tmrInfo.isActive());
        QCOMPARE(States(w), QStringLiteral("1000000"));
        QCOMPARE(w.focusWidget(), w.cmdMusicLoad);
        // The timer stays off, so the label keeps its last text.
        script.cpuLoad = 9.0f;
        QTest::qWait(300);
        QCOMPARE(w.lblCPU->text(), QStringLiteral("CPU:1.50%"));
    }

    void timerTicksWhileASongIsLoaded() {
        frmMain& w = Loaded();
        QVERIFY(w.tmrInfo.isActive());
        script.cpuLoad = 3.25f;
        // Low word 1, high word 0x10: order 1 of 4 gives 243/4 = 60.75, shown as 61.
        script.musicGetPosition = 0x00100001;
        QTRY_COMPARE_WITH_TIMEOUT(w.lblCPU->text(), QStringLiteral("CPU:3.25%"), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(w.picSlider->x() - w.picPosition->contentsRect().left(), 61, 2000);  // 243/4
    }

    // The label is "CPU:" plus the load with two decimals in the default locale's format and no
    // digit grouping. For example, 12.345678 gives "CPU:12.35%".
    void cpuLabelFollowsTheUsersNumberFormat_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<float>("load");
        QTest::addColumn<QString>("text");
        const QLocale c = QLocale::c(), en(QLocale::English, QLocale::UnitedStates), de(QLocale::German);
        QTest::newRow("3.25") << c << 3.25f << "CPU:3.25%";
        QTest::newRow("zero") << c << 0.0f << "CPU:0.00%";
        QTest::newRow("below one") << c << 0.5f << "CPU:0.50%";
        QTest::newRow("rounds to two decimals") << c << 12.345678f << "CPU:12.35%";
        QTest::newRow("English, no grouping") << en << 1234.5f << "CPU:1234.50%";
        QTest::newRow("German comma") << de << 3.25f << "CPU:3,25%";
    }
    void cpuLabelFollowsTheUsersNumberFormat() {
        QFETCH(QLocale, locale);
        QFETCH(float, load);
        QFETCH(QString, text);
        // This default stays in place only until the next init sets the C locale again.
        QLocale::setDefault(locale);
        frmMain& w = Start();
        script.cpuLoad = load;
        // The timer handler is called directly; a started window with no song is enough for the
        // label to be written.
        w.tmrInfo_Timer();
        QCOMPARE(w.lblCPU->text(), text);
    }

    // The marker's left edge is order / SongLength × 243, rounded and held within 0..243. The
    // error position 0xFFFF and any SongLength of 0 or less put it at the left end.
    void setSliderPlacesTheMarker_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<uint>("order");
        QTest::addColumn<int>("left");
        // Free track: bar 250 - marker 7 = 243.
        QTest::newRow("order 0") << 4 << 0u << 0;
        QTest::newRow("error position") << 4 << 0xFFFFu << 0;
        QTest::newRow("first quarter") << 4 << 1u << 61;  // 60.75
        QTest::newRow("last order") << 4 << 3u << 182;    // 182.25
        // 254/255 × 243 = 242.05, shown as 242.
        QTest::newRow("last of 255") << 255 << 254u << 242;
        // 9/4 × 243 = 546.75, held to the end of the track at 243.
        QTest::newRow("past the end stays on the bar") << 4 << 9u << 243;
        QTest::newRow("song length 0") << 0 << 5u << 0;
        QTest::newRow("negative song length") << -1 << 5u << 0;
    }
    void setSliderPlacesTheMarker() {
        QFETCH(int, length);
        QFETCH(uint, order);
        QFETCH(int, left);
        frmMain w;
        w.SongLength = length;
        w.SetSlider(2);  // move it away from the left end first
        w.SetSlider(order);
        QCOMPARE(w.picSlider->x() - w.picPosition->contentsRect().left(), left);
        // Only the x position follows the order; the marker always sits at the top of the bar's
        // inner area.
        QCOMPARE(w.picSlider->y(), w.picPosition->contentsRect().top());
    }

    // The order is x / 250 × SongLength, worked out in single precision and rounded half to even.
    // For example, with length 3, x 125 gives 1.5 → 2, and with length 5, x 125 gives 2.5 → 2.
    void xToOrderRoundsSinglePrecisionTiesToEven_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<float>("x");
        QTest::addColumn<int>("order");
        // Bar scale width 250.
        QTest::newRow("left end") << 4 << 0.0f << 0;
        QTest::newRow("1.5 -> 2") << 3 << 125.0f << 2;
        QTest::newRow("2.5 -> 2 (even)") << 5 << 125.0f << 2;
        QTest::newRow("0.5 -> 0 (even)") << 4 << 31.25f << 0;
        QTest::newRow("below half") << 4 << 31.0f << 0;
        QTest::newRow("above half") << 4 << 32.0f << 1;
        // 175/250*45 is 31.5 in single precision (31.4999... in double): even 32.
        QTest::newRow("single-precision tie") << 45 << 175.0f << 32;
        // 147.5/250*50 is just below 29.5 in single precision: 29.
        QTest::newRow("single-precision below tie") << 50 << 147.5f << 29;
        // The far right gives an order equal to the song length, one past the last order. The
        // window still asks for it, as pressOnTheBarAsksForThatOrder's "far right" row shows.
        QTest::newRow("far right asks for the length") << 4 << 250.0f << 4;
        QTest::newRow("song length 0") << 0 << 100.0f << 0;
    }
    void xToOrderRoundsSinglePrecisionTiesToEven() {
        QFETCH(int, length);
        QFETCH(float, x);
        QFETCH(int, order);
        frmMain w;
        QCOMPARE(w.picPosition->ScaleWidth(), 250);
        w.SongLength = length;
        QCOMPARE(w.XToOrder(x), order);
    }

    void pressOnTheBarAsksForThatOrder_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<int>("x");
        QTest::addColumn<uint>("order");
        QTest::newRow("left button, start") << Qt::LeftButton << Qt::KeyboardModifiers() << 0 << 0u;
        QTest::newRow("middle") << Qt::LeftButton << Qt::KeyboardModifiers() << 125 << 2u;
        QTest::newRow("right button") << Qt::RightButton << Qt::KeyboardModifiers() << 200 << 3u;
        QTest::newRow("with shift") << Qt::MiddleButton << Qt::KeyboardModifiers(Qt::ShiftModifier) << 94 << 2u;
        // 249/250 × 4 = 3.984, which rounds to 4.
        QTest::newRow("far right") << Qt::LeftButton << Qt::KeyboardModifiers() << 249 << 4u;
    }
    void pressOnTheBarAsksForThatOrder() {
        QFETCH(Qt::MouseButton, button);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(int, x);
        QFETCH(uint, order);
        frmMain& w = Loaded();
        const QString log = w.txtInfo->toPlainText();
        const QPoint marker = w.picSlider->pos();
        // The press is answered with a refusal, so the test can show the window neither logs it
        // nor moves the marker itself.
        script.musicSetPosition = 0;  // the engine refuses, e.g. order 4 of 4
        calls.clear();
        const QRect inner = w.picPosition->contentsRect();
        // Press and release are sent separately with each button and modifier, which shows that
        // any button, with or without Shift, asks for a position.
        QTest::mousePress(w.picPosition, button, modifiers, QPoint(inner.left() + x, inner.top() + 3));
        QTest::mouseRelease(w.picPosition, button, modifiers, QPoint(inner.left() + x, inner.top() + 3));
        // Exactly one MusicSetPosition call, with the order worked out from the press.
        QCOMPARE(calls, QStringList{QStringLiteral("MusicSetPosition(%1)").arg(order)});
        QCOMPARE(w.txtInfo->toPlainText(), log);
        QCOMPARE(w.picSlider->pos(), marker);  // the marker follows at the next tick
    }

    void pressWithoutSongReachesTheEngineQuietly() {
        frmMain& w = Start();
        const QString log = w.txtInfo->toPlainText();
        calls.clear();
        // Without a song, SongLength leaves the press at order 0, and the request still goes to
        // the engine, with nothing logged.
        QTest::mouseClick(w.picPosition, Qt::LeftButton, {}, QPoint(100, 4));
        QCOMPARE(calls, QStringList{"MusicSetPosition(0)"});
        QCOMPARE(w.txtInfo->toPlainText(), log);
    }

    // The bar runs from 0 at the top (loudest) to 100 at the bottom, and every change sends 100
    // minus its value. For example, a start volume of 30 puts the bar at 70.
    void volumeBarSendsOneHundredMinusValue() {
        script.getVolume = 30;
        frmMain& w = Start();
        QCOMPARE(w.vsrVolume->value(), 70);
        // Setting the start value sends the same volume back.
        QCOMPARE(scripted::CallsTo("SetVolume"), QStringList{"SetVolume(30)"});
        calls.clear();
        w.vsrVolume->setValue(0);  // top: loudest
        QCOMPARE(calls, QStringList{"SetVolume(100)"});
        calls.clear();
        // A page step of 10 moves from 0 to 10, which sends 90.
        w.vsrVolume->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(w.vsrVolume->value(), 10);
        QCOMPARE(calls, QStringList{"SetVolume(90)"});
        calls.clear();
        w.vsrVolume->triggerAction(QAbstractSlider::SliderToMaximum);
        QCOMPARE(calls, QStringList{"SetVolume(0)"});
        calls.clear();
        // A single step down from 100 gives 99, which sends 1.
        w.vsrVolume->triggerAction(QAbstractSlider::SliderSingleStepSub);
        QCOMPARE(calls, QStringList{"SetVolume(1)"});
        // Dragging the thumb (scroll) sends the volume too.
        calls.clear();
        // sliderMoved is emitted without changing the value, so it has its own connection to the
        // volume.
        emit w.vsrVolume->sliderMoved(45);
        QCOMPARE(calls, QStringList{"SetVolume(55)"});
    }

    // A GetVolume result below 0 or above 100 must not stop the start. The bar stays enabled
    // within 0..100 and no SetVolume is sent.
    void failingGetVolumeStillBringsTheWindowUp_data() {
        QTest::addColumn<int>("volume");
        QTest::newRow("-1") << -1;
        QTest::newRow("above range") << 250;
    }
    void failingGetVolumeStillBringsTheWindowUp() {
        QFETCH(int, volume);
        script.getVolume = static_cast<int16_t>(volume);
        script.init = 0;
        frmMain& w = Start();
        QVERIFY(w.vsrVolume->isEnabled());
        QVERIFY(w.vsrVolume->value() >= 0 && w.vsrVolume->value() <= 100);
        QVERIFY(scripted::CallsTo("SetVolume").isEmpty());
    }

    // A song length of 0 from MusicGetLength must reach neither the marker nor the press through a
    // division. The marker stays at the left end and a press asks for order 0.
    void songLengthZeroNeverDividesByZero() {
        script.musicGetLength = 0;
        frmMain& w = Loaded();
        QCOMPARE(w.SongLength, 0);
        script.musicGetPosition = 3;
        w.tmrInfo_Timer();
        QCOMPARE(w.picSlider->x(), w.picPosition->contentsRect().left());
        calls.clear();
        QTest::mouseClick(w.picPosition, Qt::LeftButton, {}, QPoint(200, 4));
        QCOMPARE(calls, QStringList{"MusicSetPosition(0)"});
    }

    // OpenPath runs the load without the dialog, so dialog.runs stays 0 while the engine, log and
    // buttons match a load through the Load button.
    void commandLineAndDroppedFilesUseTheLoadHandler() {
        frmMain& w = Start();
        calls.clear();
        w.OpenPath(ModulePath);
        QCOMPARE(dialog.runs, 0);
        QCOMPARE(LogLines(w).mid(4), (QStringList{"****  Function - MusicLoad", ModulePath, "Return: TRUE", ""}));
        QCOMPARE(calls, (QStringList{"MusicLoad(0,\"" + ModulePath + "\",0,0,518)", "MusicGetLength(0)"}));
        QCOMPARE(States(w), QStringLiteral("0100111"));

        // While a song is loaded, Load is off and so are drops.
        const QString dropped = QStringLiteral("/music/dropped.xm");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(dropped)});
        QDragEnterEvent enterBusy(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enterBusy);
        // With a song loaded the drag is refused, and OpenPath is ignored as well: the gate is
        // Load being enabled, not the route the path takes.
        QVERIFY(!enterBusy.isAccepted());
        calls.clear();
        w.OpenPath(dropped);
        QVERIFY(calls.isEmpty());

        Click(w.cmdMusicFree);
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        // After Free the same URL is accepted, and the drop runs the same MusicLoad and
        // MusicGetLength as the button.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        calls.clear();
        QApplication::sendEvent(&w, &drop);
        QCOMPARE(calls, (QStringList{"MusicLoad(0,\"" + dropped + "\",0,0,518)", "MusicGetLength(0)"}));
        const QStringList log = LogLines(w);
        QCOMPARE(log.mid(log.size() - 4), (QStringList{"****  Function - MusicLoad", dropped, "Return: TRUE", ""}));

        // Something that is not a local file is not taken.
        Click(w.cmdMusicFree);
        QMimeData text;
        text.setText(QStringLiteral("hello"));
        QDragEnterEvent enterText(QPoint(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enterText);
        // Plain text carries no local file URL, so the drag is refused.
        QVERIFY(!enterText.isAccepted());
    }

    // Space plays when Play is enabled, and otherwise pauses when Pause is enabled, wherever the
    // focus is. When both are enabled after a stop, Play wins.
    void spacePressesPlayOrPause() {
        frmMain& w = Loaded();
        w.activateWindow();
        w.cmdMusicFree->setFocus();
        calls.clear();
        // Focus on Free does not press Free; Space still plays.
        QTest::keyClick(w.cmdMusicFree, Qt::Key_Space);  // focus on Free: still Play
        QCOMPARE(calls, QStringList{"MusicPlay()"});
        calls.clear();
        QTest::keyClick(w.txtInfo, Qt::Key_Space);
        QCOMPARE(calls, QStringList{"MusicPause()"});
        calls.clear();
        QTest::keyClick(&w, Qt::Key_Space);
        QCOMPARE(calls, QStringList{"MusicPlay()"});
        // Stopped with Pause still on: Space plays.
        Click(w.cmdMusicStop);
        QVERIFY(w.cmdMusicPause->isEnabled());
        calls.clear();
        QTest::keyClick(w.cmdMusicStop, Qt::Key_Space);
        QCOMPARE(calls, QStringList{"MusicPlay()"});
        // With neither enabled Space reaches the focused button as usual.
        Click(w.cmdMusicFree);
        QCOMPARE(States(w), QStringLiteral("1000000"));
        dialog.path.clear();
        // With Play and Pause both off, Space clicks the focused Load button as usual. The dialog
        // runs a second time after the run from Loaded, and its empty path cancels.
        QTest::keyClick(w.cmdMusicLoad, Qt::Key_Space);
        QCOMPARE(dialog.runs, 2);
    }
};

QTEST_MAIN(WindowTest)
#include "host_window_test.moc"
