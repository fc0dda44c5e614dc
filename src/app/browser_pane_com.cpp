// SPDX-License-Identifier: MIT
// The browser pane: a child window (white background) that hosts the system's web-browser control
// over its whole client area, through a small OLE container of ours: the client site, the in-place
// site and the in-place frame, all one object. The control is made in place-active at creation,
// with text zoom 2, offline and silent; it follows the pane's size and is taken down with it.
#include <exdisp.h>
#include <ole2.h>
#include <windows.h>

#include <string>

#include "app/controls_win32.h"
#include "app/window_definition.h"
#include "com/com_ref.h"
#include "text/codepage.h"

namespace zv::gui::win32 {
namespace {

// One object serves as the control's client site, in-place site and in-place frame. QueryInterface
// casts `this` to the base that owns each asked-for interface, so every pointer handed out has the
// right layout. The control finds the pane's window and rectangles through GetWindow and
// GetWindowContext.
class BrowserSite final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame {
public:
    explicit BrowserSite(HWND pane) : pane_(pane) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out) return E_POINTER;
        // IUnknown is always given as the IOleClientSite base, so each query for it yields the
        // same pointer, as COM identity requires. IOleWindow is routed to one base because both
        // site and frame inherit it.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
            *out = static_cast<IOleClientSite*>(this);
        } else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceSite) {
            *out = static_cast<IOleInPlaceSite*>(this);
        } else if (iid == IID_IOleInPlaceUIWindow || iid == IID_IOleInPlaceFrame) {
            *out = static_cast<IOleInPlaceFrame*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // Each interface handed out is a new reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is read into a local first, since the members are gone once `delete this`
        // runs.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // IOleClientSite
    HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override
    {
        if (moniker) *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override
    {
        if (container) *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow (of the in-place site and of the frame)
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override
    {
        if (!window) return E_POINTER;
        *window = pane_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceSite
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                               LPRECT position, LPRECT clip, LPOLEINPLACEFRAMEINFO info) override
    {
        if (frame) {
            *frame = this;
            // The frame is this same object; the caller gets its own reference to it.
            AddRef();
        }
        // There is no separate document window, so the frame serves for both.
        if (document) *document = nullptr;
        // Position and clip are both the pane's whole client area, so the control covers the pane.
        if (position) GetClientRect(pane_, position);
        if (clip) GetClientRect(pane_, clip);
        if (info) {
            info->fMDIApp = FALSE;
            // The frame window reported is the top-level window that holds the pane.
            info->hwndFrame = GetAncestor(pane_, GA_ROOT);
            info->haccel = nullptr;
            info->cAccelEntries = 0;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }

    // IOleInPlaceUIWindow
    HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }

    // IOleInPlaceFrame
    HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    // S_FALSE: no keystroke is taken as a frame accelerator.
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

private:
    // The destructor is private, so only Release can delete the object; it must be made with new.
    ~BrowserSite() = default;

    HWND pane_;
    // Starts at 1 for the creator's reference, which the ComRef in PaneState takes over in
    // StartBrowser.
    ULONG references_ = 1;
};

struct PaneState {
    // Nothing is made here; StartBrowser fills the state on WM_CREATE.
    explicit PaneState(const CREATESTRUCTA&) {}
    // Stop runs on WM_DESTROY and again here; the second time every reference is empty and nothing
    // happens.
    ~PaneState() { Stop(); }
    PaneState(const PaneState&) = delete;
    PaneState& operator=(const PaneState&) = delete;

    // Takes the control down, the last made first; the site goes last.
    void Stop()
    {
        browser.Reset();
        // The control is deactivated before its in-place interface is released.
        if (inPlace) inPlace->InPlaceDeactivate();
        inPlace.Reset();
        if (object) {
            // Closing and clearing the client site make the control drop its references to the
            // site before our own is released below.
            object->Close(OLECLOSE_NOSAVE);
            object->SetClientSite(nullptr);
        }
        object.Reset();
        site.Reset();
    }

    ComRef<BrowserSite> site;
    ComRef<IOleObject> object;
    ComRef<IOleInPlaceObject> inPlace;
    ComRef<IWebBrowser2> browser;
    Text address;
};

// The address is stored even with no control; without one, nothing is loaded.
void Navigate(PaneState& state, const Text& address)
{
    state.address = address;
    if (!state.browser) return;
    // The ANSI-code-page text is widened to UTF-16 and copied into a BSTR by its length.
    const std::u16string wide = nls::ToWide(nls::kAnsiCodePage, address.View());
    BSTR url = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()), static_cast<UINT>(wide.size()));
    if (!url) return;
    VARIANT flags;
    VariantInit(&flags);
    V_VT(&flags) = VT_I4;
    // Flags 0 ask for no navigation options.
    V_I4(&flags) = 0;
    VARIANT none;
    // The empty variant stands for each optional argument left out.
    VariantInit(&none);  // no target frame, no post data, no extra headers
    state.browser->Navigate(url, &flags, &none, &none, &none);
    SysFreeString(url);
}

// Makes the web-browser control in place in the pane. A control that cannot be made leaves the
// pane a white window.
void StartBrowser(HWND pane, PaneState& state, const ControlDefinition* definition)
{
    // The site exists before the control so SetClientSite and DoVerb can be given it. If creation
    // fails, only the site is held, and Stop releases it.
    state.site = ComRef<BrowserSite>(new BrowserSite(pane));
    if (FAILED(
            CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject, state.object.PutVoid())))
        return;
    state.object->SetClientSite(state.site.Get());
    RECT client;
    GetClientRect(pane, &client);
    // In-place activation creates the control's window inside the pane at the client rectangle.
    state.object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, state.site.Get(), 0, pane, &client);
    // The result is not checked; without this interface, WM_SIZE does not resize the control and
    // Stop skips deactivation.
    state.object->QueryInterface(IID_IOleInPlaceObject, state.inPlace.PutVoid());
    if (FAILED(state.object->QueryInterface(IID_IWebBrowser2, state.browser.PutVoid()))) return;

    VARIANT zoom;
    VariantInit(&zoom);
    V_VT(&zoom) = VT_I4;
    V_I4(&zoom) = 2;  // the middle of the scale 0 to 4
    state.browser->ExecWB(OLECMDID_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &zoom, nullptr);
    // Offline keeps the control from fetching from the network; Silent suppresses its dialog
    // boxes.
    state.browser->put_Offline(VARIANT_TRUE);
    state.browser->put_Silent(VARIANT_TRUE);

    // With no definition, a null pointer is passed to Text.
    const Text initial(definition ? definition->text : nullptr);
    state.address = initial;
    if (!initial.Empty()) Navigate(state, initial);
}

LRESULT CALLBACK PaneProc(HWND pane, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The state may be null, so every use below checks it.
    PaneState* state = KeepWindowState<PaneState>(pane, message, lParam);
    switch (message) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        // lpCreateParams carries the ControlDefinition passed when the window was created.
        if (state) StartBrowser(pane, *state, static_cast<const ControlDefinition*>(create->lpCreateParams));
        return 0;
    }
    case WM_SIZE:
        if (state && state->inPlace) {
            // The low and high words of lParam are the new client width and height. For example,
            // 640 by 480 gives the rectangle 0,0,640,480 for both position and clip.
            RECT client = {0, 0, LOWORD(lParam), HIWORD(lParam)};
            state->inPlace->SetObjectRects(&client, &client);
        }
        return 0;
    case WM_KEYDOWN:
        // Keys HandleWindowKey takes end here; the rest go to DefWindowProcA.
        if (HandleWindowKey(pane, wParam)) return 0;
        break;
    case WM_CHAR:
        // Tab and Escape characters are dropped here; other characters go to DefWindowProcA.
        if (wParam == '\t' || wParam == VK_ESCAPE) return 0;
        break;
    case WM_DESTROY:
        // The control is taken down while the pane's window still exists.
        if (state) state->Stop();
        return 0;
    default: break;
    }
    return DefWindowProcA(pane, message, wParam, lParam);
}

}  // namespace

bool RegisterBrowserPaneClass(HINSTANCE instance)
{
    // The white brush shows wherever no control covers the pane, including when the control could
    // not be made.
    return RegisterOwnClass(instance, kBrowserPaneClass, PaneProc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
}

void NavigateBrowserPane(HWND pane, const Text& address)
{
    // A pane without state is ignored.
    if (PaneState* state = WindowStateOf<PaneState>(pane)) Navigate(*state, address);
}

}  // namespace zv::gui::win32
