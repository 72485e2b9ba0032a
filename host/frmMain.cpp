/*
 * Builds Pellumo's fixed-size window from twip coordinates and reaches the engine only through
 * mdlImageMod, logging each call and its result to txtInfo. FormLoad maps the engine image and
 * runs DoInit; a successful init enables Load, and a successful load enables Play, Restart and
 * Free and starts the 250 ms timer that refreshes the CPU label and position marker. Every handler
 * that reaches the engine first checks unloaded_, which FormUnload sets once before releasing the
 * engine. Space, drag-and-drop and the command line go through the same handlers and the same
 * button enablement.
 */
#include "host/frmMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "host/mdlDialog.h"
#include "imageload/mdlImageMod.h"
#include "unpack/unpack.h"

namespace {

// Layout unit: 15 twips per pixel.
constexpr int Tw(int twips) { return twips / 15; }

// LoadModule ORs the --interpolation bits onto these; with no option given, 0 is added and the
// linear default stays.
constexpr uint32_t LoadFlags = 0x206;  // ramp, surround, position reset; linear interpolation

QFont LogFont() {
    const QString wanted = QStringLiteral("Courier New");
    // Falls back to the platform's fixed-pitch font when Courier New is not installed.
    QFont font = QFontDatabase::families().contains(wanted, Qt::CaseInsensitive)
                     ? QFont(wanted)
                     : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(8.25);
    return font;
}

// The program icon: a note on a rounded tile, at 16 and 32 pixels.
QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // Shapes are drawn on a 16-unit grid and s scales them, e.g. 2.0 for the 32-pixel image,
        // so both sizes share one drawing.
        const qreal s = size / 16.0;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2b, 0x4c, 0x7e));
        p.drawRoundedRect(QRectF(0.5 * s, 0.5 * s, 15 * s, 15 * s), 3 * s, 3 * s);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(3 * s, 9.5 * s, 5 * s, 4 * s));
        p.drawRect(QRectF(7 * s, 3 * s, 1.2 * s, 8.5 * s));
        QPainterPath flag;
        flag.moveTo(8 * s, 3 * s);
        flag.cubicTo(11 * s, 4 * s, 12.5 * s, 5.5 * s, 11.5 * s, 8.5 * s);
        flag.cubicTo(11.5 * s, 6.5 * s, 10 * s, 5.5 * s, 8 * s, 5.5 * s);
        flag.closeSubpath();
        p.drawPath(flag);
        // Finishes painting before the pixmap is added to the icon.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QPushButton* MakeButton(QWidget* parent, const char* name, int left, int width) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    // Every button sits on one row at 2400 twips (160 pixels) and is 25 pixels tall; all start
    // disabled and the handlers enable them step by step.
    button->setGeometry(Tw(left), Tw(2400), Tw(width), Tw(375));
    button->setEnabled(false);
    return button;
}

// The style's media symbols are drawn in the text colour and barely change when
// their button is disabled; a faded copy makes the state visible.
void SymbolButton(QPushButton* button, QStyle::StandardPixmap symbol, const QString& name) {
    const QIcon base = button->style()->standardIcon(symbol, nullptr, button);
    // Rendered at the button's icon size and device pixel ratio, so the faded copy matches the
    // normal one on high-density screens.
    const QPixmap normal = base.pixmap(button->iconSize(), button->devicePixelRatioF());
    QPixmap faded(normal.size());
    faded.setDevicePixelRatio(normal.devicePixelRatio());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    // The disabled image is the same symbol at 30% opacity over a transparent background.
    painter.setOpacity(0.3);
    painter.drawPixmap(0, 0, normal);
    painter.end();
    QIcon icon;
    icon.addPixmap(normal, QIcon::Normal);
    icon.addPixmap(faded, QIcon::Disabled);
    button->setIcon(icon);
    button->setToolTip(name);
    button->setAccessibleName(name);
}

}  // namespace

// mdlDialog::ShowOpen turns the '|' into a NUL before the dialog splits description and patterns.
const QString frmMain::LoadFilter =
    QStringLiteral("Supported Modules (it xm s3m mtm mod umx)|*.xm;*.mod;*.s3m;*.it;*.mtm;*.umx");

// ---- Position bar -------------------------------------------------------------------

PositionBar::PositionBar(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
}

int PositionBar::ScaleWidth() const { return contentsRect().width(); }

void PositionBar::mousePressEvent(QMouseEvent* event) {
    // Shifts the press into the frame's inner area, the space ScaleWidth measures, so XToOrder can
    // divide by that width directly.
    const QPointF inner = event->position() - QPointF(contentsRect().topLeft());
    emit pressed(inner);
    event->accept();
}

// ---- Window ---------------------------------------------------------------------------

frmMain::frmMain(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Pellumo"));
    setWindowIcon(ProgramIcon());
    // Fixed single border, no maximise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Tw divides by 15: 4935 x 2895 twips gives a 329 x 193 pixel window.
    setFixedSize(Tw(4935), Tw(2895));
    setAcceptDrops(true);

    const QFont logFont = LogFont();

    txtInfo = new QPlainTextEdit(this);
    txtInfo->setObjectName(QStringLiteral("txtInfo"));
    txtInfo->setGeometry(Tw(30), Tw(30), Tw(4605), Tw(1995));
    txtInfo->setReadOnly(true);
    txtInfo->setUndoRedoEnabled(false);
    txtInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtInfo->setFont(logFont);
    txtInfo->setAcceptDrops(false);
    {
        QPalette pal = txtInfo->palette();
        pal.setColor(QPalette::Base, pal.color(QPalette::Button));
        txtInfo->setPalette(pal);
    }

    vsrVolume = new QScrollBar(Qt::Vertical, this);
    vsrVolume->setObjectName(QStringLiteral("vsrVolume"));
    vsrVolume->setGeometry(Tw(4740), Tw(0), Tw(135), Tw(2055));
    // The bar runs from 0 at the top to 100 at the bottom; FormLoad and vsrVolume_Change invert it
    // with 100 - value, so the top means full volume.
    vsrVolume->setRange(0, 100);
    vsrVolume->setPageStep(10);
    vsrVolume->setSingleStep(1);
    // Stays disabled until FormLoad has mapped the engine image.
    vsrVolume->setEnabled(false);
    vsrVolume->setToolTip(QStringLiteral("Volume"));

    lblCPU = new QLabel(QStringLiteral("CPU%"), this);
    lblCPU->setObjectName(QStringLiteral("lblCPU"));
    lblCPU->setGeometry(Tw(3840), Tw(2115), Tw(1095), Tw(180));
    lblCPU->setAlignment(Qt::AlignCenter);
    lblCPU->setFont(logFont);

    picPosition = new PositionBar(this);
    picPosition->setObjectName(QStringLiteral("picPosition"));
    picPosition->setGeometry(Tw(60), Tw(2160), Tw(3780), Tw(135));
    picPosition->setAutoFillBackground(true);
    {
        QPalette pal = picPosition->palette();
        pal.setColor(QPalette::Window, pal.color(QPalette::Base));
        picPosition->setPalette(pal);
    }

    picSlider = new QWidget(picPosition);
    picSlider->setObjectName(QStringLiteral("picSlider"));
    // Without auto-fill a plain child widget would not paint the Window colour set below.
    picSlider->setAutoFillBackground(true);
    {
        QPalette pal = picSlider->palette();
        pal.setColor(QPalette::Window, pal.color(QPalette::Disabled, QPalette::Text));
        picSlider->setPalette(pal);
    }
    // The marker starts at the left edge of the bar's inner area and is 7 x 7 pixels (105 twips).
    picSlider->setGeometry(picPosition->contentsRect().left(), picPosition->contentsRect().top(), Tw(105), Tw(105));

    cmdMusicLoad = MakeButton(this, "cmdMusicLoad", 120, 855);
    cmdMusicLoad->setText(QStringLiteral("Load"));
    cmdMusicPlay = MakeButton(this, "cmdMusicPlay", 1320, 495);
    SymbolButton(cmdMusicPlay, QStyle::SP_MediaPlay, QStringLiteral("Play"));
    cmdMusicPause = MakeButton(this, "cmdMusicPause", 1920, 495);
    SymbolButton(cmdMusicPause, QStyle::SP_MediaPause, QStringLiteral("Pause"));
    cmdMusicStop = MakeButton(this, "cmdMusicStop", 2520, 495);
    SymbolButton(cmdMusicStop, QStyle::SP_MediaStop, QStringLiteral("Stop"));
    cmdRestart = MakeButton(this, "cmdRestart", 3120, 495);
    SymbolButton(cmdRestart, QStyle::SP_BrowserReload, QStringLiteral("Restart"));
    cmdMusicFree = MakeButton(this, "cmdMusicFree", 3960, 855);
    cmdMusicFree->setText(QStringLiteral("Free"));

    tmrInfo.setObjectName(QStringLiteral("tmrInfo"));
    // Not started here: LoadModule starts it after a successful load and cmdMusicFree_Click stops
    // it.
    tmrInfo.setInterval(250);

    connect(cmdMusicLoad, &QPushButton::clicked, this, &frmMain::cmdMusicLoad_Click);
    connect(cmdMusicPlay, &QPushButton::clicked, this, &frmMain::cmdMusicPlay_Click);
    connect(cmdMusicPause, &QPushButton::clicked, this, &frmMain::cmdMusicPause_Click);
    connect(cmdMusicStop, &QPushButton::clicked, this, &frmMain::cmdMusicStop_Click);
    connect(cmdRestart, &QPushButton::clicked, this, &frmMain::cmdRestart_Click);
    connect(cmdMusicFree, &QPushButton::clicked, this, &frmMain::cmdMusicFree_Click);
    connect(&tmrInfo, &QTimer::timeout, this, &frmMain::tmrInfo_Timer);
    connect(picPosition, &PositionBar::pressed, this, &frmMain::picPosition_MouseDown);
    // Change (value set, arrows, page steps) and scroll (thumb dragged).
    connect(vsrVolume, &QScrollBar::valueChanged, this, &frmMain::vsrVolume_Change);
    // During a thumb drag both signals can fire for the same value, and each sends it to the
    // engine.
    connect(vsrVolume, &QScrollBar::sliderMoved, this, &frmMain::vsrVolume_Change);

    // Space presses Play or Pause from anywhere in the window.
    installEventFilter(this);
    // Key presses reach the focused child, not the window, so every child is filtered too; only
    // children that exist at this point are covered.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

// When closeEvent has already run FormUnload, unloaded_ makes this call return at once.
frmMain::~frmMain() { FormUnload(); }

void frmMain::FormLoad() {
    // centred_ keeps a repeated FormLoad from moving the window again.
    if (!centred_) {
        centred_ = true;
        if (QScreen* screen = this->screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    show();
    // Handles pending events so the window is painted before the engine is started.
    QCoreApplication::processEvents();

    // Relative paths resolve against the program folder from here on, which is why main reads the
    // module argument and the dialog's start folder before calling FormLoad.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    // Without an image nothing else is started and all controls stay disabled; the failure is only
    // logged.
    if (mdlImageMod::ImageInit(0) == 0) {
        AddLog(QStringLiteral("ERROR ImageInit"));
        return;
    }
    // Initialised stays 0 when Init fails, so FormUnload then skips Free; the volume bar is
    // enabled either way.
    Initialised = DoInit();
    vsrVolume->setEnabled(true);
    // The bar's change event sends the same volume back to the engine. A failing
    // GetVolume (-1: no output open) leaves the bar where it is.
    const int16_t volume = mdlImageMod::GetVolume();
    // Example: an engine volume of 80 puts the bar at 20; setValue emits valueChanged, so
    // vsrVolume_Change sends 80 back.
    if (volume >= 0 && volume <= 100) vsrVolume->setValue(100 - volume);
}

void frmMain::FormUnload() {
    // Reached from both closeEvent and the destructor; the second call returns here.
    if (unloaded_) return;
    // From here on no handler reaches the engine: a dialog still open when the
    // window closes (e.g. on a termination signal) returns into a released engine.
    unloaded_ = true;
    tmrInfo.stop();
    if (Initialised) mdlImageMod::Free();
    mdlImageMod::ImageFree();
}

void frmMain::closeEvent(QCloseEvent* event) {
    FormUnload();
    event->accept();
}

void frmMain::AddLog(const QString& text) {
    // Edits a copy of the cursor at the end and sets it back so the view follows the newest line;
    // because each entry starts with a newline, the log's first line stays empty.
    QTextCursor cursor = txtInfo->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\n") + text);
    txtInfo->setTextCursor(cursor);
    txtInfo->ensureCursorVisible();
}

void frmMain::LogResult(bool ok) { AddLog(ok ? QStringLiteral("Return: TRUE") : QStringLiteral("Return: FALSE")); }

int16_t frmMain::DoInit() {
    int16_t result;
    AddLog(QStringLiteral("****  Function - Init"));
    // Device -1, rate 44100, no flags; any nonzero result counts as success.
    if (mdlImageMod::Init(-1, 44100, 0) != 0) {
        LogResult(true);
        cmdMusicLoad->setEnabled(true);
        cmdMusicLoad->setFocus();
        // Any nonzero Initialised later makes FormUnload call Free.
        result = -1;
    } else {
        LogResult(false);
        result = 0;
    }
    // An empty line closes each call's block in the log.
    AddLog(QString());
    return result;
}

void frmMain::cmdMusicLoad_Click() {
    mdlDialog::OFN.owner = this;
    mdlDialog::OFN.title = QStringLiteral("Load Module");
    mdlDialog::OFN.filter = LoadFilter;
    // ShowOpen returns 0 when the dialog was cancelled or nothing was chosen; on success OFN.file
    // is already cut at its NUL padding.
    if (mdlDialog::ShowOpen() == 0) return;
    LoadModule(mdlDialog::OFN.file);
}

void frmMain::SetInterpolation(uint32_t flags) { interpolation_ = flags; }

void frmMain::OpenPath(const QString& path) {
    // Shares Load's enablement: disabled before a successful Init and while a song is loaded, so a
    // drop or command-line path never replaces a loaded song.
    if (!cmdMusicLoad->isEnabled() || path.isEmpty()) return;
    LoadModule(path);
}

void frmMain::LoadModule(const QString& path) {
    if (unloaded_) return;
    AddLog(QStringLiteral("****  Function - MusicLoad"));
    AddLog(path);
    // The path is encoded once in the local file-name encoding and used both for unpacking and as
    // the name the engine opens.
    const QByteArray bytes = QFile::encodeName(path);
    const uint32_t flags = LoadFlags | interpolation_;
    // A compressed file or an archive is unpacked in memory and its first module is
    // handed over in memory; anything else is loaded by its name as it is.
    const unpack::Unpacked packed = unpack::UnpackFile(std::string(bytes.constData(), bytes.size()));
    bool ok = false;
    if (packed.outcome == unpack::Outcome::Plain) {
        const uint32_t address = mdlImageMod::AnsiBuffer(std::string_view(bytes.constData(), bytes.size()));
        // Memory 0 with offset and length 0 loads by name from the path AnsiBuffer copied; a zero
        // address means the copy failed and no load is tried.
        ok = address != 0 && mdlImageMod::MusicLoad(0, address, 0, 0, flags) != 0;
    } else if (packed.outcome == unpack::Outcome::Refused) {
        AddLog(QString::fromStdString(packed.kind + ": " + packed.error));
    } else {
        const size_t count = packed.members.size();
        QString what =
            QString::fromStdString(packed.kind) +
            (count == 1 ? QStringLiteral(" holding 1 file") : QStringLiteral(" holding %1 files").arg(count));
        // Members are tried in order and the first one the engine accepts is played; a failed try
        // moves on to the next member, and later ones are not looked at.
        for (const unpack::Member& m : packed.members) {
            const uint32_t address = mdlImageMod::ModuleBuffer(m.data, m.size);
            // Memory 1 hands over the buffer address with the member's size as the length.
            if (address != 0 && mdlImageMod::MusicLoad(1, address, 0, static_cast<uint32_t>(m.size), flags) != 0) {
                ok = true;
                what += QStringLiteral(": playing ") +
                        QString::fromUtf8(m.name.data(), static_cast<qsizetype>(m.name.size()));
                break;
            }
        }
        // The single log line then reads "<kind> holding 2 files: none of them is a module", or
        // ends in ": playing <name>" on success.
        if (!ok) what += QStringLiteral(": none of them is a module");
        AddLog(what);
    }
    if (ok) {
        LogResult(true);
        // The length in orders scales the marker in SetSlider and presses in XToOrder; a failed
        // load leaves the previous value.
        SongLength = mdlImageMod::MusicGetLength(0);
        cmdMusicPlay->setEnabled(true);
        cmdRestart->setEnabled(true);
        cmdMusicFree->setEnabled(true);
        // Load stays disabled until Free, which also shuts out drops and OpenPath.
        cmdMusicLoad->setEnabled(false);
        tmrInfo.start();
    } else {
        LogResult(false);
    }
    AddLog(QString());
}

void frmMain::cmdMusicPlay_Click() {
    if (unloaded_) return;
    AddLog(QStringLiteral("****  Function - MusicPlay"));
    if (mdlImageMod::MusicPlay() != 0) {
        LogResult(true);
        cmdMusicPause->setEnabled(true);
        cmdMusicStop->setEnabled(true);
    } else {
        LogResult(false);
    }
    // Play is disabled whatever the result, so after a failed play only Restart or Free moves on.
    cmdMusicPlay->setEnabled(false);
    AddLog(QString());
}

void frmMain::cmdMusicPause_Click() {
    if (unloaded_) return;
    AddLog(QStringLiteral("****  Function - MusicPause"));
    if (mdlImageMod::MusicPause() != 0) {
        LogResult(true);
        cmdMusicPlay->setEnabled(true);
    } else {
        LogResult(false);
    }
    // Pause is disabled whatever the result; after a successful pause, Play resumes.
    cmdMusicPause->setEnabled(false);
    AddLog(QString());
}

void frmMain::cmdMusicStop_Click() {
    if (unloaded_) return;
    AddLog(QStringLiteral("****  Function - MusicStop"));
    if (mdlImageMod::MusicStop() != 0) {
        LogResult(true);
        cmdMusicPlay->setEnabled(true);
        // Rewinds to order 0 after a successful stop, so the next Play starts the song over.
        mdlImageMod::MusicSetPosition(0);
    } else {
        LogResult(false);
    }
    cmdMusicStop->setEnabled(false);
    AddLog(QString());
}

void frmMain::cmdRestart_Click() {
    if (unloaded_) return;
    AddLog(QStringLiteral("****  Function - MusicPlayEX"));
    // Position 0 with reset 1; the buttons are switched to the playing state whatever the result.
    LogResult(mdlImageMod::MusicPlayEX(0, 0xFFFFFFFFu, 1) != 0);
    cmdMusicPause->setEnabled(true);
    cmdMusicStop->setEnabled(true);
    cmdMusicPlay->setEnabled(false);
    AddLog(QString());
}

void frmMain::cmdMusicFree_Click() {
    if (unloaded_) return;
    AddLog(QStringLiteral("****  Procedure - MusicFree"));
    // Stops playback only when something is active, then the timer; one last tmrInfo_Timer run
    // refreshes the CPU label and the marker before the song is released.
    if (mdlImageMod::MusicIsActive() != 0) mdlImageMod::MusicStop();
    tmrInfo.stop();
    tmrInfo_Timer();
    mdlImageMod::MusicFree();
    AddLog(QStringLiteral("MusicFree - OK!"));
    cmdMusicLoad->setEnabled(true);
    cmdMusicLoad->setFocus();
    cmdMusicPlay->setEnabled(false);
    cmdMusicPause->setEnabled(false);
    cmdMusicStop->setEnabled(false);
    cmdRestart->setEnabled(false);
    cmdMusicFree->setEnabled(false);
    AddLog(QString());
}

void frmMain::tmrInfo_Timer() {
    if (unloaded_) return;
    const float load = mdlImageMod::CpuLoad();
    QLocale locale;
    // Keeps the default locale's decimal mark but drops group separators, so in English a load of
    // 1234.5 shows as "CPU:1234.50%" rather than "CPU:1,234.50%".
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    lblCPU->setText(QStringLiteral("CPU:") + locale.toString(static_cast<double>(load), 'f', 2) + QStringLiteral("%"));
    const int32_t position = mdlImageMod::MusicGetPosition();
    // Only the low word of the position result is taken as the order number for the marker.
    SetSlider(mdlImageMod::LoWord(position));
}

void frmMain::SetSlider(uint32_t order) {
    // The distance the marker can travel, never negative; e.g. an inner width of 250 with a
    // 7-pixel marker gives 243.
    const double track = std::max(0, picPosition->ScaleWidth() - picSlider->width());
    double left = 0;
    // Order 0 and 0xFFFF (the low word of the error result) sit at the left end, and
    // so does everything while the song length is unknown (0).
    if (order != 0 && order != 0xFFFF && SongLength > 0) {
        // Example: order 10 of a 40-order song with a track of 243 gives 60.75, drawn at 61 pixels
        // after rounding.
        left = static_cast<double>(order) / SongLength * track;
        left = std::clamp(left, 0.0, track);
    }
    const QRect inner = picPosition->contentsRect();
    picSlider->move(inner.left() + static_cast<int>(std::lround(left)), inner.top());
}

int32_t frmMain::XToOrder(float x) const {
    const float width = static_cast<float>(picPosition->ScaleWidth());
    // The negated comparison also catches a NaN width, so nothing divides by zero.
    if (!(width > 0.0f)) return 0;
    const float fraction = x / width;
    const float order = fraction * static_cast<float>(SongLength);
    // Round to nearest, ties to even (the default rounding mode).
    const float rounded = std::nearbyint(order);
    // NaN fails both comparisons and, not being below 0, maps to INT32_MAX. Example: x 125 on a
    // width of 250 with 40 orders gives 0.5 x 40 = 20.
    if (!(rounded >= -2147483648.0f && rounded < 2147483648.0f)) return rounded < 0 ? INT32_MIN : INT32_MAX;
    return static_cast<int32_t>(rounded);
}

// Seeks at once on the press; the marker follows on the next timer tick.
void frmMain::picPosition_MouseDown(QPointF scalePosition) {
    if (unloaded_) return;
    mdlImageMod::MusicSetPosition(static_cast<uint32_t>(XToOrder(static_cast<float>(scalePosition.x()))));
}

void frmMain::vsrVolume_Change(int value) {
    if (unloaded_) return;
    // Bar value 0 (top) sends volume 100, bar value 100 sends 0.
    mdlImageMod::SetVolume(static_cast<uint32_t>(100 - value));
}

// ---- Keyboard and drops ------------------------------------------------------------------

bool frmMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Only a plain Space is taken; with any modifier it reaches the focused widget as usual.
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            // Play wins when both are enabled; with neither enabled, Space passes on to the
            // widget.
            QPushButton* target = cmdMusicPlay->isEnabled()    ? cmdMusicPlay
                                  : cmdMusicPause->isEnabled() ? cmdMusicPause
                                                               : nullptr;
            if (target != nullptr) {
                // Press and release are both swallowed so a focused button does not also react,
                // and auto-repeated presses are ignored, so holding Space clicks once.
                if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) target->click();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

namespace {
QString DroppedFile(const QMimeData* mime) {
    // Returns the first local-file URL of a drop; remote URLs are skipped, and when none is local
    // the result is empty.
    if (mime == nullptr || !mime->hasUrls()) return QString();
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) return url.toLocalFile();
    }
    return QString();
}
}  // namespace

void frmMain::dragEnterEvent(QDragEnterEvent* event) {
    // Drags are accepted only while Load is enabled, the same check OpenPath makes.
    if (cmdMusicLoad->isEnabled() && !DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void frmMain::dropEvent(QDropEvent* event) {
    const QString path = DroppedFile(event->mimeData());
    // Checked again at drop time, since the state can change while dragging.
    if (path.isEmpty() || !cmdMusicLoad->isEnabled()) return;
    event->acceptProposedAction();
    OpenPath(path);
}
