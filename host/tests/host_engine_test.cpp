// The window against the engine backend that pellumo links: a real start, a
// module written by the test, play, seek, stop, free, close and start again.
// Needs an output device (ALSA "default", e.g. the test sound server).
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "host/frmMain.h"
#include "host/mdlDialog.h"
#include "imageload/mdlImageMod.h"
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

// A 4-channel "M.K." module: one looped square-wave sample, two slow patterns
// with a note every fourth row on channel 0, the order list 0 1 0 1.
QByteArray SmallMod() {
    QByteArray mod(1084, '\0');
    auto put16 = [&](int at, int v) {
        mod[at] = static_cast<char>((v >> 8) & 0xFF);
        mod[at + 1] = static_cast<char>(v & 0xFF);
    };
    const QByteArray title("window test");
    mod.replace(0, title.size(), title);
    const int sampleWords = 32;
    const int s0 = 20;  // first sample header
    mod.replace(s0, 6, QByteArray("square"));
    put16(s0 + 22, sampleWords);
    mod[s0 + 24] = 0;   // finetune
    mod[s0 + 25] = 48;  // volume
    put16(s0 + 26, 0);
    put16(s0 + 28, sampleWords);
    for (int i = 1; i < 31; ++i) put16(20 + 30 * i + 28, 1);
    mod[950] = 4;  // song length
    mod[951] = 0;
    const char orders[4] = {0, 1, 0, 1};
    for (int i = 0; i < 4; ++i) mod[952 + i] = orders[i];
    mod.replace(1080, 4, QByteArray("M.K."));
    const int periods[2] = {214, 160};
    for (int pattern = 0; pattern < 2; ++pattern) {
        QByteArray cells(64 * 4 * 4, '\0');
        // Speed 31 on channel 1: a pattern lasts about 40 seconds, so a position
        // stays put for as long as a slow test machine needs to look at it.
        cells[4 + 2] = 0x0F;
        cells[4 + 3] = 0x1F;
        for (int row = 0; row < 64; row += 4) {
            const int at = row * 16;
            const int period = periods[pattern] + (row % 8 == 0 ? 0 : 16);
            cells[at] = static_cast<char>(((1 & 0xF0)) | ((period >> 8) & 0x0F));
            cells[at + 1] = static_cast<char>(period & 0xFF);
            cells[at + 2] = static_cast<char>((1 & 0x0F) << 4);
            cells[at + 3] = 0;
        }
        mod += cells;
    }
    for (int i = 0; i < sampleWords * 2; ++i) mod += static_cast<char>(i < sampleWords ? 90 : -90);
    return mod;
}

}  // namespace

class EngineWindowTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString modPath, junkPath;
    std::unique_ptr<frmMain> window;
    QString chosen;

    frmMain& Start() {
        window = std::make_unique<frmMain>();
        window->FormLoad();
        return *window;
    }
    void Click(QPushButton* button) {
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName() + " is disabled"));
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void LoadThroughDialog(frmMain& w, const QString& path) {
        chosen = path;
        Click(w.cmdMusicLoad);
    }
    int MarkerLeft(const frmMain& w) { return w.picSlider->x() - w.picPosition->contentsRect().left(); }

  private slots:
    void initTestCase() {
        if (!testsupport::soundServerReachable()) PELLUMO_QSKIP(testsupport::NoSoundServer);
        QVERIFY(dir.isValid());
        // Paths with a space and non-ASCII letters reach the engine whole.
        modPath = dir.filePath(QStringLiteral("small tune ü.mod"));
        QFile mod(modPath);
        QVERIFY(mod.open(QIODevice::WriteOnly));
        mod.write(SmallMod());
        mod.close();
        junkPath = dir.filePath(QStringLiteral("not a module.mod"));
        QFile junk(junkPath);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(3000, 'x'));
        junk.close();
        mdlDialog::SetDialogRunner([this](mdlDialog::OpenFileRecord& record) -> int32_t {
            if (chosen.isEmpty()) return 0;
            record.file = chosen;
            return 1;
        });
    }
    void cleanup() {
        if (window) window->close();
        window.reset();
    }

    void startsAndInitialisesTheOutput() {
        frmMain& w = Start();
        QCOMPARE(LogLines(w), (QStringList{"", "****  Function - Init", "Return: TRUE", ""}));
        QCOMPARE(States(w), QStringLiteral("1000000"));
        QVERIFY(w.vsrVolume->isEnabled());
        QCOMPARE(w.vsrVolume->value(), 100 - mdlImageMod::GetVolume());
        // The bar sends its volume to the output.
        w.vsrVolume->setValue(40);
        QCOMPARE(mdlImageMod::GetVolume(), static_cast<int16_t>(60));
        w.vsrVolume->setValue(0);
        QCOMPARE(mdlImageMod::GetVolume(), static_cast<int16_t>(100));
    }

    void closingWithoutFreeReleasesTheOutputForTheNextStart() {
        {
            frmMain& w = Start();
            LoadThroughDialog(w, modPath);
            if (w.cmdMusicPlay->isEnabled()) Click(w.cmdMusicPlay);
            QVERIFY(w.close());  // no Free pressed
            window.reset();
        }
        // Had Free or ImageFree been skipped, the device would still be open and
        // Init would fail.
        frmMain& again = Start();
        QCOMPARE(LogLines(again), (QStringList{"", "****  Function - Init", "Return: TRUE", ""}));
    }

    void cancellingAndFailingLoadsKeepLoadEnabled() {
        frmMain& w = Start();
        const QString before = w.txtInfo->toPlainText();
        LoadThroughDialog(w, QString());  // cancel
        QCOMPARE(w.txtInfo->toPlainText(), before);
        QCOMPARE(States(w), QStringLiteral("1000000"));

        for (const QString& bad : {junkPath, dir.filePath(QStringLiteral("missing.xm"))}) {
            LoadThroughDialog(w, bad);
            const QStringList log = LogLines(w);
            QCOMPARE(log.mid(log.size() - 4), (QStringList{"****  Function - MusicLoad", bad, "Return: FALSE", ""}));
            QCOMPARE(States(w), QStringLiteral("1000000"));
        }
    }

    void playSeekStopFreeAndLoadAgain() {
        frmMain& w = Start();
        LoadThroughDialog(w, modPath);
        QCOMPARE(LogLines(w).mid(4), (QStringList{"****  Function - MusicLoad", modPath, "Return: TRUE", ""}));
        QCOMPARE(w.SongLength, 4);
        QCOMPARE(States(w), QStringLiteral("0100111"));

        Click(w.cmdMusicPlay);
        QCOMPARE(LogLines(w).mid(8), (QStringList{"****  Function - MusicPlay", "Return: TRUE", ""}));
        QCOMPARE(States(w), QStringLiteral("0011111"));
        // The timer shows the mixer's load.
        QTRY_VERIFY_WITH_TIMEOUT(w.lblCPU->text().startsWith(QLatin1String("CPU:")), 5000);
        QVERIFY(w.lblCPU->text().endsWith(QLatin1Char('%')));

        // A press three quarters along the bar seeks to order 3; the marker follows.
        const QRect inner = w.picPosition->contentsRect();
        QTest::mouseClick(w.picPosition, Qt::LeftButton, {}, QPoint(inner.left() + 190, inner.top() + 3));
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(mdlImageMod::LoWord(mdlImageMod::MusicGetPosition())), 3, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(MarkerLeft(w), 182, 5000);  // 3/4 of the free track 243
        // A press at the far right asks for order 4 of 4, which the engine refuses.
        QTest::mouseClick(w.picPosition, Qt::LeftButton, {}, QPoint(inner.right(), inner.top() + 3));
        QTest::qWait(600);
        QCOMPARE(static_cast<int>(mdlImageMod::LoWord(mdlImageMod::MusicGetPosition())), 3);
        QCOMPARE(MarkerLeft(w), 182);

        // Stop while playing: Play back on, Pause untouched, rewound to order 0.
        Click(w.cmdMusicStop);
        QCOMPARE(States(w), QStringLiteral("0110111"));
        QCOMPARE(mdlImageMod::MusicIsActive(), 0);
        QCOMPARE(static_cast<int>(mdlImageMod::LoWord(mdlImageMod::MusicGetPosition())), 0);
        QTRY_COMPARE_WITH_TIMEOUT(MarkerLeft(w), 0, 5000);

        Click(w.cmdRestart);
        QCOMPARE(States(w), QStringLiteral("0011111"));
        QVERIFY(mdlImageMod::MusicIsActive() != 0);
        Click(w.cmdMusicPause);
        QCOMPARE(States(w), QStringLiteral("0101111"));

        Click(w.cmdMusicPlay);
        Click(w.cmdMusicFree);
        QCOMPARE(States(w), QStringLiteral("1000000"));
        const QStringList log = LogLines(w);
        QCOMPARE(log.mid(log.size() - 3), (QStringList{"****  Procedure - MusicFree", "MusicFree - OK!", ""}));
        QVERIFY(w.lblCPU->text().startsWith(QLatin1String("CPU:")));
        // No song: the position is the error result and the marker sits at the start.
        QCOMPARE(mdlImageMod::MusicGetPosition(), -1);
        QCOMPARE(MarkerLeft(w), 0);

        LoadThroughDialog(w, modPath);
        QCOMPARE(States(w), QStringLiteral("0100111"));
    }

    // A compressed file or an archive dropped or named on the command line: its first
    // module plays, handed over in memory, and the log says what the file held.
    void compressedFilesPlayTheirFirstModule() {
        const QString zipPath = dir.filePath(QStringLiteral("set.zip"));
        QFile::copy(modPath, dir.filePath(QStringLiteral("tune.mod")));
        QFile readme(dir.filePath(QStringLiteral("readme.txt")));
        QVERIFY(readme.open(QIODevice::WriteOnly));
        readme.write("not a module\n");
        readme.close();
        QCOMPARE(QProcess::execute(QStringLiteral("zip"), {QStringLiteral("-qj"), zipPath, readme.fileName(),
                                                           dir.filePath(QStringLiteral("tune.mod"))}),
                 0);
        const QString badPath = dir.filePath(QStringLiteral("cut.mod.gz"));
        QFile bad(badPath);
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write(QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + QByteArray(40, 'x'));
        bad.close();

        frmMain& w = Start();
        w.OpenPath(zipPath);
        QCOMPARE(LogLines(w).mid(4),
                 (QStringList{"****  Function - MusicLoad", zipPath, "ZIP archive holding 2 files: playing tune.mod",
                              "Return: TRUE", ""}));
        QCOMPARE(w.SongLength, 4);
        QCOMPARE(States(w), QStringLiteral("0100111"));
        Click(w.cmdMusicFree);
        w.OpenPath(badPath);
        const QStringList log = LogLines(w);
        QCOMPARE(log.mid(log.size() - 5, 2), (QStringList{"****  Function - MusicLoad", badPath}));
        QVERIFY2(log[log.size() - 3].startsWith(QStringLiteral("gzip: it ")), qPrintable(log[log.size() - 3]));
        QCOMPARE(log.mid(log.size() - 2), (QStringList{"Return: FALSE", ""}));
        QCOMPARE(States(w), QStringLiteral("1000000"));
    }
};

PELLUMO_QTEST_MAIN(EngineWindowTest)
#include "host_engine_test.moc"
