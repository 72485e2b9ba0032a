// frmMain: Pellumo's window. Starts the engine, offers one button per engine
// operation, keeps only the sensible next steps enabled, logs every engine call
// with its result, and shows position, volume and the mixer's CPU load.
#pragma once
#include <QFrame>
#include <QPointF>
#include <QTimer>
#include <QWidget>
#include <cstdint>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;

// The position bar: reports presses in its own inner (scale) coordinates.
class PositionBar : public QFrame {
    Q_OBJECT
  public:
    explicit PositionBar(QWidget* parent);
    // Inner width in scale units (pixels inside the border).
    int ScaleWidth() const;
  signals:
    void pressed(QPointF scalePosition);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

class frmMain : public QWidget {
    Q_OBJECT
  public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // Window load: shows the window, lets it paint, changes to the program's
    // folder, maps the engine and initialises the output.
    void FormLoad();
    // Window unload: frees the engine (when it was initialised) and its image.
    // Runs once, from closing the window or, failing that, from destruction.
    void FormUnload();

    // Appends one line to the log.
    void AddLog(const QString& text);
    // Init(-1, 44100, 0); -1 on success, 0 on failure.
    int16_t DoInit();

    // Loads a module by path through the same handler the Load button uses after
    // its dialog: for a path from the command line or a dropped file. Does nothing
    // unless Load is enabled (no song loaded, output initialised).
    void OpenPath(const QString& path);
    // Play-flag bits of another resampler than the window's linear one, added to
    // the flags of every load from now on (--interpolation).
    void SetInterpolation(uint32_t flags);

    // Places the marker for an order number.
    void SetSlider(uint32_t order);
    // Order number for a position on the bar, in the bar's scale units.
    int32_t XToOrder(float x) const;

    // Handlers.
    void cmdMusicLoad_Click();
    void cmdMusicPlay_Click();
    void cmdMusicPause_Click();
    void cmdMusicStop_Click();
    void cmdRestart_Click();
    void cmdMusicFree_Click();
    void tmrInfo_Timer();
    void picPosition_MouseDown(QPointF scalePosition);
    void vsrVolume_Change(int value);

    // Controls (twips / 15 = pixels; Qt scales those by the screen's pixel ratio).
    QPlainTextEdit* txtInfo;
    QScrollBar* vsrVolume;
    QLabel* lblCPU;
    PositionBar* picPosition;
    QWidget* picSlider;
    QPushButton* cmdMusicLoad;
    QPushButton* cmdMusicPlay;
    QPushButton* cmdMusicPause;
    QPushButton* cmdMusicStop;
    QPushButton* cmdRestart;
    QPushButton* cmdMusicFree;
    QTimer tmrInfo;

    // Window state.
    int16_t Initialised = 0;  // -1 once DoInit has succeeded
    int32_t SongLength = 0;   // orders, from MusicGetLength after a load

    // The filter of the Load dialog.
    static const QString LoadFilter;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void LoadModule(const QString& path);
    void LogResult(bool ok);
    bool unloaded_ = false;
    bool centred_ = false;
    uint32_t interpolation_ = 0;
};
