/*
 * Paints the dialogs' small pictures with GDI at run time and draws them with one colour keyed
 * out. MakeDialogBitmap fills a screen-compatible bitmap with magenta, the key colour, and Paint
 * then draws the chosen picture with the Box and Line helpers. No picture touches pixel (0, 0), so
 * that pixel keeps the key. DrawTransparentBitmap reads the corner pixel back as the colour to
 * leave out, so the two functions agree only through this corner.
 */
#include "ExceptionLog/ui/DialogBitmaps.h"

#include "runtime/SystemLibraries.h"

namespace cv {

namespace {

// Magenta, filled under every picture before it is painted.
constexpr COLORREF kTransparent = RGB(255, 0, 255);

// Rectangle draws the outline with the pen and the inside with the brush. The old objects go back
// into the DC before the new ones are deleted, because a GDI object should not be deleted while it
// is selected into a DC.
void Box(HDC dc, int l, int t, int r, int b, COLORREF fill, COLORREF frame) {
  HBRUSH brush = Gdi32().CreateSolidBrush(fill);
  HPEN pen = Gdi32().CreatePen(PS_SOLID, 1, frame);
  HGDIOBJ oldBrush = Gdi32().SelectObject(dc, brush);
  HGDIOBJ oldPen = Gdi32().SelectObject(dc, pen);
  Gdi32().Rectangle(dc, l, t, r, b);
  Gdi32().SelectObject(dc, oldBrush);
  Gdi32().SelectObject(dc, oldPen);
  Gdi32().DeleteObject(brush);
  Gdi32().DeleteObject(pen);
}

// As in Box, the pen is deselected before it is deleted; width gives the thick strokes of the
// error cross.
void Line(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour, int width = 1) {
  HPEN pen = Gdi32().CreatePen(PS_SOLID, width, colour);
  HGDIOBJ old = Gdi32().SelectObject(dc, pen);
  Gdi32().MoveToEx(dc, x1, y1, nullptr);
  Gdi32().LineTo(dc, x2, y2);
  Gdi32().SelectObject(dc, old);
  Gdi32().DeleteObject(pen);
}

// Coordinates are in the bitmap's own pixels: 32 × 32 for Error and Send, 13 × 13 for the signs
// and 16 × 16 for the rest. Every case starts at an x or y of 1 or more.
void Paint(HDC dc, TDialogBitmap which) {
  switch (which) {
    case TDialogBitmap::Error: {
      HBRUSH red = Gdi32().CreateSolidBrush(RGB(204, 0, 0));
      HPEN frame = Gdi32().CreatePen(PS_SOLID, 1, RGB(128, 0, 0));
      HGDIOBJ ob = Gdi32().SelectObject(dc, red);
      HGDIOBJ op = Gdi32().SelectObject(dc, frame);
      // Ellipse leaves out its right and bottom edges, so the disc spans pixels 1 to 30 and leaves
      // a transparent rim.
      Gdi32().Ellipse(dc, 1, 1, 31, 31);
      Gdi32().SelectObject(dc, ob);
      Gdi32().SelectObject(dc, op);
      Gdi32().DeleteObject(red);
      Gdi32().DeleteObject(frame);
      Line(dc, 10, 10, 22, 22, RGB(255, 255, 255), 3);
      Line(dc, 22, 10, 10, 22, RGB(255, 255, 255), 3);
      break;
    }
    case TDialogBitmap::Send: {  // a letter on its way
      // Three speed lines, at y 11, 16 and 21, to the left of the envelope.
      for (int y = 11; y <= 21; y += 5) Line(dc, 1, y, 6, y, RGB(0, 96, 160));
      Box(dc, 8, 7, 31, 25, RGB(255, 255, 240), RGB(0, 0, 128));
      Line(dc, 8, 7, 19, 17, RGB(0, 0, 128));
      Line(dc, 30, 7, 19, 17, RGB(0, 0, 128));
      Line(dc, 8, 24, 16, 16, RGB(0, 0, 128));
      Line(dc, 30, 24, 22, 16, RGB(0, 0, 128));
      Box(dc, 25, 9, 29, 14, RGB(204, 0, 0), RGB(128, 0, 0));  // the stamp
      break;
    }
    case TDialogBitmap::Library:  // a page with a gear-like dot
      Box(dc, 3, 1, 13, 15, RGB(255, 255, 255), RGB(64, 64, 64));
      Box(dc, 6, 5, 11, 10, RGB(0, 128, 128), RGB(0, 96, 96));
      break;
    case TDialogBitmap::Package:  // a parcel
      Box(dc, 1, 4, 15, 15, RGB(214, 170, 90), RGB(120, 80, 20));
      Line(dc, 1, 8, 15, 8, RGB(120, 80, 20));
      Line(dc, 8, 4, 8, 15, RGB(120, 80, 20));
      break;
    case TDialogBitmap::Program:  // a window
      Box(dc, 1, 2, 15, 14, RGB(255, 255, 255), RGB(0, 0, 128));
      Box(dc, 1, 2, 15, 5, RGB(0, 0, 128), RGB(0, 0, 128));
      break;
    case TDialogBitmap::SourceUnit:  // a page with text lines
      Box(dc, 3, 1, 13, 15, RGB(255, 255, 224), RGB(96, 96, 0));
      for (int y = 4; y <= 12; y += 3) Line(dc, 5, y, 11, y, RGB(0, 0, 160));
      break;
    case TDialogBitmap::Plus:
    case TDialogBitmap::Minus:
      // Plus and Minus share the box and the horizontal bar; only Plus adds the vertical one.
      Box(dc, 2, 2, 11, 11, RGB(255, 255, 255), RGB(128, 128, 128));
      Line(dc, 4, 6, 9, 6, RGB(0, 0, 0));
      if (which == TDialogBitmap::Plus) Line(dc, 6, 4, 6, 9, RGB(0, 0, 0));
      break;
  }
}

}  // namespace

HBITMAP MakeDialogBitmap(TDialogBitmap which) {
  const bool picture = which == TDialogBitmap::Error || which == TDialogBitmap::Send;
  const bool sign = which == TDialogBitmap::Plus || which == TDialogBitmap::Minus;
  // For example, Send gives 32, Minus 13 and Package 16.
  const int size = picture ? 32 : sign ? 13 : 16;
  HDC screen = User32().GetDC(nullptr);
  HBITMAP bitmap = Gdi32().CreateCompatibleBitmap(screen, size, size);
  HDC dc = Gdi32().CreateCompatibleDC(screen);
  // The screen DC is needed only to make the compatible bitmap and DC, so it goes back at once.
  User32().ReleaseDC(nullptr, screen);
  if (bitmap == nullptr || dc == nullptr) {
    if (dc != nullptr) Gdi32().DeleteDC(dc);
    return bitmap;
  }
  // The bitmap must be selected into the memory DC to be drawn on. It is deselected again before
  // the DC is deleted, so the caller gets it held by no DC.
  HGDIOBJ old = Gdi32().SelectObject(dc, bitmap);
  RECT all{0, 0, size, size};
  HBRUSH back = Gdi32().CreateSolidBrush(kTransparent);
  User32().FillRect(dc, &all, back);
  Gdi32().DeleteObject(back);
  Paint(dc, which);
  Gdi32().SelectObject(dc, old);
  Gdi32().DeleteDC(dc);
  return bitmap;
}

void DrawTransparentBitmap(HDC target, HBITMAP bitmap, int x, int y) {
  if (bitmap == nullptr) return;
  BITMAP info{};
  // Width and height come from the bitmap itself, so any size MakeDialogBitmap makes is drawn
  // whole.
  Gdi32().GetObjectA(bitmap, sizeof info, &info);
  const int w = info.bmWidth, h = info.bmHeight;
  HDC source = Gdi32().CreateCompatibleDC(target);
  HDC maskDc = Gdi32().CreateCompatibleDC(target);
  HBITMAP mask = Gdi32().CreateBitmap(w, h, 1, 1, nullptr);
  HGDIOBJ oldSource = Gdi32().SelectObject(source, bitmap);
  HGDIOBJ oldMask = Gdi32().SelectObject(maskDc, mask);
  // The mask: 1 where the picture has its transparent colour.
  const COLORREF transparent = Gdi32().GetPixel(source, 0, 0);
  const COLORREF oldBack = Gdi32().SetBkColor(source, transparent);
  // A colour-to-monochrome blit makes pixels equal to the source's background colour 1 and all
  // others 0.
  Gdi32().BitBlt(maskDc, 0, 0, w, h, source, 0, 0, SRCCOPY);
  Gdi32().SetBkColor(source, oldBack);
  // Picture over the destination: XOR, clear the picture's area, XOR again.
  const COLORREF oldText = Gdi32().SetTextColor(target, RGB(0, 0, 0));
  const COLORREF oldTargetBack = Gdi32().SetBkColor(target, RGB(255, 255, 255));
  // A monochrome source blitted through SRCAND takes the target's colours, so 1 becomes white and
  // 0 black. The first XOR leaves destination ^ picture, and the AND keeps that only where the
  // mask is white. The second XOR turns those pixels back into the destination and the
  // black-cleared ones into the picture.
  Gdi32().BitBlt(target, x, y, w, h, source, 0, 0, SRCINVERT);
  Gdi32().BitBlt(target, x, y, w, h, maskDc, 0, 0, SRCAND);
  Gdi32().BitBlt(target, x, y, w, h, source, 0, 0, SRCINVERT);
  Gdi32().SetTextColor(target, oldText);
  Gdi32().SetBkColor(target, oldTargetBack);
  Gdi32().SelectObject(source, oldSource);
  Gdi32().SelectObject(maskDc, oldMask);
  Gdi32().DeleteObject(mask);
  Gdi32().DeleteDC(maskDc);
  Gdi32().DeleteDC(source);
}

}  // namespace cv
