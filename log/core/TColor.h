#pragma once
// Colour values: red in the low byte, green in the next, blue in the third.
#include <QtGlobal>

using TColor = quint32;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;

inline constexpr int colorRed(TColor c) { return int(c & 0xFF); }
inline constexpr int colorGreen(TColor c) { return int((c >> 8) & 0xFF); }
inline constexpr int colorBlue(TColor c) { return int((c >> 16) & 0xFF); }
