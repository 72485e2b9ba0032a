// The module and the resampler named on pellumo's command line.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>

// The first argument after the program name that is not an option, as an
// absolute path resolved against the current folder; empty when there is none.
// The window changes to the program's folder when it loads, so this runs first.
// The value of --interpolation (given as "--interpolation NAME" or
// "--interpolation=NAME") is not a module.
QString ModuleArgument(const QStringList& arguments);

// The play-flag bits of the resampler --interpolation names (none, linear, cubic,
// sinc); 0 (linear, the window's own) when it is not given or names no resampler.
uint32_t InterpolationArgument(const QStringList& arguments);
