// mdlDialog: the file-open dialog behind the Load button.
//
// The window fills the module-level record (owner, title, filter) before each
// call; ShowOpen runs the dialog and leaves the chosen path in the record.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

class QWidget;

namespace mdlDialog {

// Longest path the file field starts out with room for. A longer path that the
// user picks still comes back whole: the field grows, it never cuts.
constexpr int FileBufferSize = 260;

struct OpenFileRecord {
    QWidget* owner = nullptr;  // the dialog's parent window
    QString filter;            // "description|patterns", one pair
    QString file;              // receives the chosen path
    int maxFile = 0;           // room in `file` before the dialog runs
    QString title;
    QString initialDir;  // where the dialog opens; follows the last choice
};

// The one record, kept for the life of the program.
extern OpenFileRecord OFN;

// Runs the dialog. Returns nonzero when a file was chosen (OFN.file then holds its
// path, without trailing NULs) and 0 when the user cancelled.
int32_t ShowOpen();

// A copy of `text` with every '|' replaced by a NUL character.
QString FilterToNul(const QString& text);

// The leading part of `text` up to (not including) its first NUL.
QString TrimNul(const QString& text);

// What actually shows a dialog. It receives the prepared record (filter already
// NUL-separated, file field filled with NULs), writes the chosen path into
// `record.file` and returns nonzero, or returns 0 on cancel. Tests install their
// own runner to choose a path or cancel without a dialog; an empty runner
// restores the real one.
using DialogRunner = std::function<int32_t(OpenFileRecord& record)>;
void SetDialogRunner(DialogRunner runner);

// The real runner: a QFileDialog owned by record.owner, titled record.title,
// offering the filter's one entry.
int32_t RunFileDialog(OpenFileRecord& record);

}  // namespace mdlDialog
