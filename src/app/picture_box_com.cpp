// SPDX-License-Identifier: MIT
// The picture box with the banner: the JPEG built into the program is decoded once by the
// Windows Imaging Component into a 32-bit DIB section, and every paint stretches the whole picture
// over the whole client area with StretchBlt.
#include <wincodec.h>
#include <windows.h>

#include <cstdint>
#include <limits>

#include "app/banner.h"
#include "app/controls_win32.h"
#include "com/com_ref.h"

namespace zv::gui::win32 {
namespace {

struct Picture {
    HBITMAP bitmap = nullptr;
    int width = 0;
    int height = 0;
};

// The picture as a top-down 32-bit DIB section; an empty Picture when it cannot be decoded.
Picture DecodeJpeg(std::span<const uint8_t> bytes)
{
    Picture picture;
    if (bytes.empty() || bytes.size() > std::numeric_limits<DWORD>::max()) return picture;

    ComRef<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                factory.PutVoid())))
        return picture;
    ComRef<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.Put()))) return picture;
    if (FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))))
        return picture;
    ComRef<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.Put())))
        return picture;
    ComRef<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.Put()))) return picture;
    ComRef<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.Put()))) return picture;
    if (FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom)))
        return picture;

    UINT width = 0;
    UINT height = 0;
    if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return picture;
    const uint64_t stride = uint64_t{width} * 4;
    const uint64_t size = stride * height;
    if (width > 0x7FFF || height > 0x7FFF || size > std::numeric_limits<UINT>::max()) return picture;

    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down, as WIC gives the rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) {
        if (bitmap) DeleteObject(bitmap);
        return picture;
    }
    if (FAILED(converter->CopyPixels(nullptr, static_cast<UINT>(stride), static_cast<UINT>(size),
                                     static_cast<BYTE*>(bits)))) {
        DeleteObject(bitmap);
        return picture;
    }
    picture.bitmap = bitmap;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    return picture;
}

// The box's banner, decoded when the box is made.
struct PictureState {
    explicit PictureState(const CREATESTRUCTA&) : picture(DecodeJpeg(BannerJpeg())) {}
    ~PictureState()
    {
        if (picture.bitmap) DeleteObject(picture.bitmap);
    }
    PictureState(const PictureState&) = delete;
    PictureState& operator=(const PictureState&) = delete;

    Picture picture;
};

// HALFTONE averages when the display has more than 16 bits per pixel; below, COLORONCOLOR.
bool DeepDisplay()
{
    DEVMODEA mode = {};
    mode.dmSize = sizeof mode;
    return EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmBitsPerPel > 16;
}

void Paint(HWND window, const PictureState* state)
{
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (!dc) return;
    RECT client;
    GetClientRect(window, &client);
    const Picture* picture = state ? &state->picture : nullptr;
    HDC source = picture && picture->bitmap ? CreateCompatibleDC(dc) : nullptr;
    if (source) {
        const HGDIOBJ old = SelectObject(source, picture->bitmap);
        if (DeepDisplay()) {
            SetStretchBltMode(dc, HALFTONE);
            SetBrushOrgEx(dc, 0, 0, nullptr);
        } else {
            SetStretchBltMode(dc, COLORONCOLOR);
        }
        StretchBlt(dc, 0, 0, client.right, client.bottom, source, 0, 0, picture->width, picture->height, SRCCOPY);
        SelectObject(source, old);
        DeleteDC(source);
    } else {
        FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    }
    EndPaint(window, &paint);
}

LRESULT CALLBACK PictureProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const PictureState* state = KeepWindowState<PictureState>(window, message, lParam);
    switch (message) {
    case WM_ERASEBKGND: return 1;  // the paint covers the whole client area
    case WM_PAINT: Paint(window, state); return 0;
    default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

bool RegisterPictureClass(HINSTANCE instance)
{
    return RegisterOwnClass(instance, kPictureClass, PictureProc, nullptr);
}

}  // namespace zv::gui::win32
