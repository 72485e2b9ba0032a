// The module named on pellumo's command line.
#pragma once
#include <QString>
#include <QStringList>

// The first argument after the program name that is not an option, as an
// absolute path resolved against the current folder; empty when there is none.
// The window changes to the program's folder when it loads, so this runs first.
QString ModuleArgument(const QStringList& arguments);
