/*
 * Runs a platform-style open-file record, the shared OFN, through QFileDialog. ShowOpen turns the
 * '|'-separated filter into NUL-separated pairs, fills the file field with FileBufferSize NULs,
 * and passes the record to the runner set by SetDialogRunner or else to RunFileDialog. Afterwards
 * it cuts the file at its first NUL and, on success, keeps that file's folder as the next initial
 * directory.
 */
#include "host/mdlDialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace mdlDialog {

OpenFileRecord OFN;

namespace {
DialogRunner runner;
}

QString FilterToNul(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('|'), QChar(u'\0'));
    return out;
}

QString TrimNul(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

void SetDialogRunner(DialogRunner r) { runner = std::move(r); }

int32_t RunFileDialog(OpenFileRecord& record) {
    // The NUL-separated filter holds description/pattern pairs; Qt wants each pair
    // as "description (pattern pattern ...)".
    QStringList filters;
    const QStringList parts = record.filter.split(QChar(u'\0'));
    // Example: LoadFilter arrives as description, NUL, patterns, NUL; the split gives three parts,
    // the first pair becomes "Supported Modules (...) (*.xm *.mod ...)", and the trailing single
    // part is never read.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty() && parts[i + 1].isEmpty()) break;
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
    }

    QFileDialog dialog(record.owner, record.title, record.initialDir);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    // The description already names the extensions.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    if (dialog.exec() != QDialog::Accepted) return 0;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return 0;

    const QString path = chosen.front();
    record.file = path;
    if (path.size() < record.maxFile) record.file += QString(record.maxFile - path.size(), QChar(u'\0'));
    return 1;
}

int32_t ShowOpen() {
    OFN.filter = FilterToNul(OFN.filter);
    // Like the platform's record, the list of pairs ends in an empty pair.
    if (!OFN.filter.endsWith(QChar(u'\0'))) OFN.filter += QChar(u'\0');
    // A fresh buffer on each call, so a cancelled dialog leaves OFN.file empty after trimming.
    OFN.file = QString(FileBufferSize, QChar(u'\0'));
    OFN.maxFile = FileBufferSize;

    const int32_t result = runner ? runner(OFN) : RunFileDialog(OFN);

    OFN.file = TrimNul(OFN.file);
    if (result != 0 && !OFN.file.isEmpty()) {
        const QString folder = QFileInfo(OFN.file).absolutePath();
        if (!folder.isEmpty()) OFN.initialDir = folder;
    }
    return result;
}

}  // namespace mdlDialog
