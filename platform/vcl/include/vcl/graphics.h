// Colours, fonts and pictures: BMP files through the bitmap class, JPEG
// files through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "vcl/classes.h"
#include "vcl/sysutils.h"

// 0x00BBGGRR, as the runtime keeps colours; the high byte 0x80 marks a
// system colour.
using TColor = std::int32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);
inline constexpr TColor clWindow = static_cast<TColor>(0x80000005);
inline constexpr TColor clWindowText = static_cast<TColor>(0x80000008);
inline constexpr TColor clGrayText = static_cast<TColor>(0x80000011);  // the text of a disabled control

inline constexpr int GetRValue(TColor c) { return c & 0xFF; }
inline constexpr int GetGValue(TColor c) { return (c >> 8) & 0xFF; }
inline constexpr int GetBValue(TColor c) { return (c >> 16) & 0xFF; }
inline constexpr TColor RGB(int r, int g, int b) { return r | (g << 8) | (b << 16); }

enum TFontStyle { fsBold = 1, fsItalic = 2, fsUnderline = 4 };

struct TFont {
    std::string Name = "Liberation Sans";
    int Size = 8;  // points
    TColor Color = clWindowText;
    int Style = 0;  // TFontStyle bits
};

// A picture in memory, 24-bit, as a bitmap holds it.
class TBitmap : public TObject {
public:
    // BMP files of 1, 4, 8, 16, 24 or 32 bits; EInvalidGraphic otherwise.
    void LoadFromFile(std::string_view fileName);
    void SaveToFile(std::string_view fileName) const;  // 24-bit BMP
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    bool Empty() const { return image_.isNull(); }
    const QImage& Image() const { return image_; }
    void SetImage(QImage image) { image_ = std::move(image); }

private:
    QImage image_;
};

// JPEG through libjpeg-turbo. CompressionQuality 90 unless set.
class TJPEGImage : public TObject {
public:
    void LoadFromFile(std::string_view fileName);
    void SaveToFile(std::string_view fileName) const;
    void Assign(const TBitmap& bitmap);
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    const QImage& Image() const { return image_; }

    int CompressionQuality = 90;

private:
    QImage image_;
};

class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

// What an image control shows: loaded from a BMP or JPEG file, picked by
// the file's extension as the runtime does.
class TPicture : public TObject {
public:
    void LoadFromFile(std::string_view fileName);
    void Assign(const TBitmap& bitmap);
    // Takes another picture's graphic (an image control showing what a
    // hidden holder keeps).
    void Assign(const TPicture& picture);
    void Clear();
    bool Empty() const { return image_.isNull(); }
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    const QImage& Image() const { return image_; }

    // Runs after every change.
    std::function<void()> OnChange;

private:
    QImage image_;
};
