// The dialogs' pictures, painted at run time (the library carries no resource
// script): the 32 × 32 error and send pictures, the four 16 × 16 list icons and the
// 13 × 13 signs.
// Every picture has the transparent colour in its top-left pixel. Win32.
#pragma once

#include <windows.h>

namespace cv {

enum class TDialogBitmap { Error, Send, Library, Package, Program, SourceUnit, Plus, Minus };

// A device-dependent bitmap the caller deletes.
HBITMAP MakeDialogBitmap(TDialogBitmap which);

// Draws bitmap at (x, y) with the colour of its top-left pixel left out, through a
// monochrome mask built from that colour: the destination shows around the picture.
void DrawTransparentBitmap(HDC target, HBITMAP bitmap, int x, int y);

}  // namespace cv
