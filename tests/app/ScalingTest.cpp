// The windows drawn for the screen's DPI. The suite runs these at 96 DPI and
// again at 144 and 192 (150 and 200 %: a Wine prefix each, its DPI in the
// registry; KVLO_EXPECT_DPI names it): the images at their scaled sizes,
// the tray's images at the small icon size, every control of the main
// window inside it, and screenshots of the main window and the popup. The
// smooth resizing itself is checked on pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "app/MainWindow.h"
#include "core/CommunicationObject.h"
#include "core/ResourceStrings.h"
#include "engine/Configuration.h"
#include "history/EventMedium.h"
#include "resource.h"
#include "support/TestSupport.h"
#include "ui/Dpi.h"
#include "ui/ImageScaling.h"

namespace KVLO::Test {
namespace {

constexpr uint32_t Bgra(uint32_t b, uint32_t g, uint32_t r, uint32_t a) {
  return b | (g << 8) | (r << 16) | (a << 24);
}
uint32_t Channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFF; }

TEST(ImageScalingTest, ResizingIsSmoothAndKeepsColoursAndTransparency) {
  // One colour stays that colour at every size, up and down.
  const std::vector<uint32_t> blue(16 * 16, Bgra(0xA8, 0x5F, 0x1D, 0xFF));
  for (const SIZE to : {SIZE{24, 24}, SIZE{32, 32}, SIZE{20, 20}, SIZE{12, 12}, SIZE{1, 1}}) {
    std::vector<uint32_t> scaled(static_cast<size_t>(to.cx) * to.cy, 0);
    ScalePixels(blue.data(), {16, 16}, scaled.data(), to);
    for (uint32_t pixel : scaled) ASSERT_EQ(pixel, blue[0]) << to.cx;
  }
  // Enlarged, an edge becomes a ramp (no doubled pixels): black to white.
  const uint32_t edge[2] = {Bgra(0, 0, 0, 0xFF), Bgra(0xFF, 0xFF, 0xFF, 0xFF)};
  uint32_t ramp[8] = {};
  ScalePixels(edge, {2, 1}, ramp, {8, 1});
  for (int i = 1; i < 8; ++i) EXPECT_GE(Channel(ramp[i], 0), Channel(ramp[i - 1], 0)) << i;
  EXPECT_GT(Channel(ramp[4], 0), 0u);
  EXPECT_LT(Channel(ramp[3], 0), 0xFFu);
  // Reduced, the pixels under one target pixel are averaged.
  const uint32_t stripes[4] = {edge[0], edge[1], edge[0], edge[1]};
  uint32_t grey[2] = {};
  ScalePixels(stripes, {4, 1}, grey, {2, 1});
  EXPECT_NEAR(static_cast<int>(Channel(grey[0], 0)), 0x80, 0x30);
  // A transparent neighbour lends no colour: red next to transparent black
  // stays red where it shows, only less opaque.
  const uint32_t fringe[2] = {Bgra(0, 0, 0xFF, 0xFF), Bgra(0, 0, 0, 0)};
  uint32_t blended[4] = {};
  ScalePixels(fringe, {2, 1}, blended, {4, 1});
  for (uint32_t pixel : blended) {
    if (Channel(pixel, 24) == 0) continue;
    EXPECT_EQ(Channel(pixel, 16), 0xFFu);
    EXPECT_EQ(Channel(pixel, 0), 0u);
  }
  EXPECT_LT(Channel(blended[2], 24), 0xFFu);
  // Nothing is touched for an empty size.
  uint32_t untouched = 7;
  ScalePixels(blue.data(), {16, 16}, &untouched, {0, 1});
  EXPECT_EQ(untouched, 7u);
}

// The DPI this run is meant to be at (KVLO_EXPECT_DPI), else the system's.
UINT ExpectedDpi() {
  const char* named = std::getenv("KVLO_EXPECT_DPI");
  return named != nullptr ? static_cast<UINT>(std::atoi(named)) : SystemDpi();
}

TEST(ScalingTest, TheMainWindowAndThePopupAreDrawnForTheSystemDpi) {
  const UINT dpi = ExpectedDpi();
  ASSERT_EQ(SystemDpi(), dpi) << "the run is not at the DPI it was meant for";
  // Wine gives the small icon size of the DPI, as Windows does.
  EXPECT_EQ(::GetSystemMetrics(SM_CXSMICON), ScaleForDpi(16, dpi));

  CTestMainWindow main;
  ASSERT_TRUE(main.Open());
  CKVLODlg& window = *main.window;
  EXPECT_EQ(WindowDpi(window.Handle()), dpi);

  // Images at their scaled sizes: the header's (800 x 48 at 96 DPI), the
  // device images of the combo box, the tray's state images.
  ASSERT_NE(window.Header(), nullptr);
  EXPECT_EQ(window.Header()->ImageSize().cx, ScaleForDpi(800, dpi));
  EXPECT_EQ(window.Header()->ImageSize().cy, ScaleForDpi(48, dpi));
  EXPECT_EQ(window.Header()->Height(), ScaleForDpi(48, dpi) + 2);
  const SIZE device = window.Sheet()->StandardPage().DeviceImageSize();
  EXPECT_EQ(device.cx, ScaleForDpi(16, dpi));
  EXPECT_EQ(device.cy, ScaleForDpi(16, dpi));
  ASSERT_NE(window.Tray(), nullptr);
  EXPECT_EQ(window.Tray()->ImageSize(), ::GetSystemMetrics(SM_CXSMICON));

  // Every control inside the window, none under the header.
  RECT client{};
  ::GetClientRect(window.Handle(), &client);
  for (HWND child = ::GetWindow(window.Handle(), GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (!::IsWindowVisible(child)) continue;
    RECT rect{};
    ::GetWindowRect(child, &rect);
    ::MapWindowPoints(nullptr, window.Handle(), reinterpret_cast<POINT*>(&rect), 2);
    const int id = ::GetDlgCtrlID(child);
    EXPECT_TRUE(rect.left >= 0 && rect.top >= 0 && rect.right <= client.right &&
                rect.bottom <= client.bottom)
        << "control " << id << " outside the window";
    if (id != CHeaderWnd::kControlId) {
      EXPECT_GE(rect.top, window.Header()->Height()) << "control " << id << " under the header";
    }
  }
  EXPECT_TRUE(SaveScreenshot(window.Handle(), L"main-window-" + std::to_wstring(dpi)));

  // The popup for the same DPI, after a pass with files it could not save.
  CStatusPopup& popup = *window.Popup();
  EXPECT_EQ(popup.Dpi(), dpi);
  EXPECT_EQ(popup.Size().cx, ScaleForDpi(384, dpi));
  EXPECT_EQ(popup.Size().cy, ScaleForDpi(80, dpi));
  const CResourceLibrary& texts = CResourceLibrary::Instance();
  popup.SetStatus(texts.String(IDS_STATUS_PASS_FAILED));
  popup.SetDetail(texts.Format(IDS_DETAIL_ERRORS, {L"3"}));
  popup.Show(nullptr);
  Pump();
  EXPECT_TRUE(SaveScreenshot(popup.Handle(), L"popup-" + std::to_wstring(dpi)));
  // Its name for screen readers is what it shows.
  wchar_t name[512] = {};
  ::GetWindowTextW(popup.Handle(), name, 512);
  EXPECT_EQ(std::wstring(name), popup.Status() + L"\r\n" + popup.Detail());
  popup.Hide();
}

}  // namespace
}  // namespace KVLO::Test
