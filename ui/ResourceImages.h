// SPDX-License-Identifier: MIT
// The program's resources: their registration, and the bitmaps and icons among them.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QPixmap>

// Registers the compiled-in resources once per process. They live in a static
// library: naming the registration function is what keeps the linker from dropping
// them. Everything that opens ":/..." calls this first.
void EnsureResources();

// A bitmap held as a DIB without file header (BITMAPINFOHEADER, colour table,
// pixels), or a null image when the bytes are not one.
QImage ImageFromDib(const QByteArray& dib);
// The bitmap resource of that number, or a null image.
QImage LoadBitmapResource(int id);
// The bitmap of that number as the screen shows it: of the bitmap's size in logical
// pixels, drawn for `devicePixelRatio` device pixels per logical pixel from the
// resource's pictures for the screen (screen/<id>/<pixels>, on a transparent ground)
// where it has them, else the bitmap itself. A null pixmap when there is neither.
QPixmap LoadBitmapForScreen(int id, qreal devicePixelRatio);
// The icon group of that number with all its sizes; empty when there is none.
QIcon LoadIconResource(int id);
