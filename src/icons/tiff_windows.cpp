// TIFF through the Windows Imaging Component.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include "icons/internal.h"

namespace nimbrel::icons {
namespace {

// Owns one COM reference and releases it on destruction. put() hands out the empty slot for a call
// that fills it. Objects declared later in decodeTIFF are released first.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// The HRESULT is shown as eight hex digits after the step name, as "tiff: frame: 0x...".
Error wicError(const char* step, HRESULT hr) {
  return Error(kUnknownFormat, Sprintf("tiff: %s: 0x%08lx", step, static_cast<unsigned long>(hr)));
}

}  // namespace

Result<Picture> decodeTIFF(std::string_view data) {
  // InitializeFromMemory takes a DWORD size, so anything above 0xffffffff bytes cannot be passed.
  if (data.size() > 0xffffffffu) return Fail(Error(kTooLarge, "image: file too large"));
  // COM is needed on this thread for the decode; a thread that already has
  // another apartment model keeps it.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // CoUninitialize runs only when CoInitializeEx succeeded, which includes the already-initialised
  // result. Declared before the factory, it runs after all the COM objects are released.
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};

  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return Fail(wicError("imaging factory", hr));
  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(stream.put()))) return Fail(wicError("stream", hr));
  // WIC reads but does not write the buffer.
  auto* bytes = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  if (FAILED(hr = stream->InitializeFromMemory(bytes, static_cast<DWORD>(data.size())))) {
    return Fail(wicError("stream", hr));
  }
  ComPtr<IWICBitmapDecoder> decoder;
  // The decoder is pinned to the TIFF container instead of being chosen from the bytes.
  if (FAILED(hr = factory->CreateDecoderFromStream(stream.p, &GUID_ContainerFormatTiff, WICDecodeMetadataCacheOnDemand,
                                                   decoder.put()))) {
    return Fail(wicError("decoder", hr));
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  // Only the first page is decoded.
  if (FAILED(hr = decoder->GetFrame(0, frame.put()))) return Fail(wicError("frame", hr));
  UINT w = 0, h = 0;
  if (FAILED(hr = frame->GetSize(&w, &h))) return Fail(wicError("size", hr));
  NIMBREL_RETURN_IF_ERROR(checkDimensions(w, h));
  ComPtr<IWICBitmapSource> converted;
  // WIC converts to straight, not premultiplied, RGBA, which is why premultiplied is false below.
  if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.p, converted.put()))) {
    return Fail(wicError("convert", hr));
  }
  Picture picture;
  picture.width = static_cast<int>(w);
  picture.height = static_cast<int>(h);
  picture.premultiplied = false;
  picture.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  // The stride is w*4 bytes, so rows are packed with no padding, matching the w*h*4 buffer.
  if (FAILED(hr = converted->CopyPixels(nullptr, w * 4, static_cast<UINT>(picture.pixels.size()),
                                        picture.pixels.data()))) {
    return Fail(wicError("pixels", hr));
  }
  return picture;
}

}  // namespace nimbrel::icons
