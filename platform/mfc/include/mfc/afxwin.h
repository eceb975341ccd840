// The few MFC classes StillSource's dialogs stand on, over Qt 6 Widgets and
// the Win32 stand-in's windows: the application object of a regular DLL,
// windows (CWnd) with their messages, modeless dialogs made from templates
// (CDialog), buttons and static controls, resources (dialog templates,
// strings, accelerator tables), IsDialogMessageA and TranslateAcceleratorA.
// List views, image lists and progress bars are in afxcmn.h.
//
// Every CWnd has a window of the Win32 stand-in (an address for messages:
// posted messages, FindWindowA, IsChild) and a Qt widget that shows it. What
// the user does on a widget becomes the window's message, as on Windows: a
// click on a button sends WM_COMMAND to its dialog, a click on a list item
// WM_NOTIFY, the window's close box WM_CLOSE; a key pressed in a dialog is
// posted to it as WM_KEYDOWN, so it travels the thread's message loop (where
// a TWAIN application hands it to its source) before it reaches the dialog.
// A class overrides OnCommand, OnNotify or WindowProc where MFC has a
// message map.
//
// Dialog templates are code: a module registers them with their controls,
// sizes in dialog units, before it creates a dialog (AfxAddDialogTemplate).
//
// Message boxes are Qt's, modal; a test answers them instead
// (mfc::SetMessageBoxAnswerer). The wait cursor is Qt's override cursor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32/message.h"
#include "win32/system.h"
#include "win32/types.h"
#include "win32/window.h"

class QWidget;

inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_INITDIALOG = 0x0110;

inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Message box buttons and icons (MB_OK and the icons of the sounds are in
// win32/system.h).
inline constexpr UINT MB_OKCANCEL = 0x00000001;
inline constexpr UINT MB_YESNO = 0x00000004;
inline constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;

inline constexpr WORD BN_CLICKED = 0;

// Header of every WM_NOTIFY.
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

// Accelerator tables.
using HACCEL = struct HACCEL__*;
inline constexpr BYTE FVIRTKEY = 0x01;
struct ACCEL {
    BYTE fVirt;
    WORD key;
    WORD cmd;
};

// ---- resources ----

enum class DialogItemKind {
    PushButton,
    DefPushButton,
    CheckBox,
    Static,     // a line of text
    Frame,      // an empty framed area
    GroupBox,
    ListView,
    Progress,
};

struct DialogItem {
    int id;  // -1 for labels and group boxes nobody addresses
    DialogItemKind kind;
    std::string text;
    RECT rect;    // dialog units: left, top, right, bottom
    DWORD style;  // WS_VISIBLE, WS_DISABLED, and the control's own bits (LVS_*)
};

struct DialogTemplate {
    std::string caption;
    SIZE size;    // dialog units
    bool captionBar = true;  // false: a pop-up without caption
    std::vector<DialogItem> items;
};

// A module's resources, by id, for the whole process. Adding one again
// replaces it.
void AfxAddDialogTemplate(UINT id, DialogTemplate dialog);
void AfxAddString(UINT id, std::string text);
void AfxAddAccelerators(UINT id, std::vector<ACCEL> table);
// The string of the string table, empty when there is none.
std::string AfxLoadString(UINT id);
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size);
// Null when no table has that id. `name` is MAKEINTRESOURCE(id).
HACCEL LoadAcceleratorsA(HINSTANCE instance, LPCSTR name);
inline LPCSTR MAKEINTRESOURCEA(UINT id) { return reinterpret_cast<LPCSTR>(static_cast<UINT_PTR>(id)); }

// A key pressed (WM_KEYDOWN) that the table names is sent to `window` as
// WM_COMMAND with the table's command and 1 in the high word; returns 1 then.
int TranslateAcceleratorA(HWND window, HACCEL table, MSG* msg);
// Whether the message is for `dialog` or one of its controls; when it is,
// it is handed to its window here. Keyboard navigation is Qt's own: a key
// reaches the dialog as the WM_KEYDOWN it posted, for its accelerators.
BOOL IsDialogMessageA(HWND dialog, MSG* msg);
// A dialog's control by id, or null.
HWND GetDlgItem(HWND dialog, int id);

// ---- the application object ----

// The application object of a regular DLL: one per library, which runs its
// InitInstance before the library does anything else.
class CWinApp {
public:
    explicit CWinApp(const char* appName = nullptr);
    virtual ~CWinApp();
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    const std::string& AppName() const { return m_appName; }

private:
    std::string m_appName;
};

// ---- windows ----

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }
    QWidget* GetWidget() const { return m_widget; }
    // The object attached to a window, or null (a window of another kind).
    static CWnd* FromHandle(HWND window);

    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id) const;
    // Takes over the control `id` of `parent` (made from its template), as
    // DDX_Control does: its messages and widget are this object's from now.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    void Invalidate();
    // The area inside the window's frame, from 0, 0.
    void GetClientRect(RECT* rect) const;
    // A modal question over this window: the button pressed (IDOK, IDCANCEL,
    // IDYES, IDNO).
    int MessageBox(const std::string& text, const std::string& caption = "", UINT type = MB_OK);
    virtual BOOL DestroyWindow();

    // What the window procedure does with every message for this object.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // WM_COMMAND and WM_NOTIFY: TRUE when handled.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    // After the window is gone (WM_NCDESTROY); the object stays.
    virtual void PostNcDestroy() {}
    // Gives the object its window and widget; `ownsWidget`: the widget is
    // deleted with the window (top-level ones; a control's widget goes with
    // its dialog's).
    void Attach(HWND window, QWidget* widget, bool ownsWidget);

private:
    friend class CDialog;
    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    void Detach();

    QWidget* m_widget = nullptr;
    bool m_ownsWidget = false;
};

// The window class of every CWnd's window; its procedure hands each message
// to the attached object's WindowProc.
LPCSTR AfxWndClass();
LRESULT CALLBACK AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int check);
};

class CBitmap;

class CStatic : public CWnd {
public:
    // Shows the bitmap in the control (a copy), or nothing for null.
    void SetBitmap(const CBitmap* bitmap);
};

// The wait cursor while the object lives.
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
};

// A modeless dialog made from a registered template.
class CDialog : public CWnd {
public:
    CDialog() = default;
    ~CDialog() override;

    // Makes the window (hidden unless the template says WS_VISIBLE) with its
    // controls, owned by `parent` (a window of any kind, or null), and sends
    // WM_INITDIALOG. FALSE when no template has that id, or OnInitDialog
    // destroyed the window.
    BOOL Create(UINT templateId, HWND parent);
    BOOL Create(UINT templateId, CWnd* parent = nullptr)
    {
        return Create(templateId, parent ? parent->m_hWnd : nullptr);
    }
    BOOL DestroyWindow() override;

    virtual BOOL OnInitDialog() { return TRUE; }
    // A modeless dialog's OK and Cancel hide it.
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    void EndDialog(int result);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    friend class CWnd;
    // The controls nobody took over.
    std::vector<std::unique_ptr<CWnd>> m_controls;
};

// A modal question with the application's name as caption.
int AfxMessageBox(const std::string& text, UINT type = MB_OK);

namespace mfc {

// A message box as an answerer sees it.
struct MessageBoxRequest {
    std::string text;
    std::string caption;
    UINT type = MB_OK;
};
using MessageBoxAnswerer = std::function<int(const MessageBoxRequest& request)>;
// Installs the answerer of message boxes (tests; an empty one restores the
// real boxes); returns the previous one.
MessageBoxAnswerer SetMessageBoxAnswerer(MessageBoxAnswerer answerer);

// Starts Qt in the process when nothing has (a TWAIN application need not
// be a Qt program); the thread that first calls it is Qt's.
void EnsureQt();
// Dialog units to pixels (the template font: 8-point, 6 x 13 pixels a
// character).
int DialogUnitsX(int units);
int DialogUnitsY(int units);

}  // namespace mfc
