// The progress dialog of a download: a bar, a line of text and a Cancel
// button that only raises a flag. While it is open its owner's top-level
// window is disabled; the download pumps the thread's messages between
// pictures through CheckCancelButton.
#pragma once

#include <string>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

class CDownloadProgressDialog : public CDialog {
public:
    // The caption's string id: 8 unless another non-zero one is given.
    explicit CDownloadProgressDialog(UINT captionId = 0);
    ~CDownloadProgressDialog() override;

    BOOL Create(HWND parent);
    BOOL Create(CWnd* parent) { return Create(parent ? parent->m_hWnd : nullptr); }
    BOOL DestroyWindow() override;

    // A position outside the new bounds becomes the lower bound.
    void SetRange(int lower, int upper);
    // Pumps the waiting messages first.
    int SetPos(int position);
    int GetPos() const { return m_position; }
    void SetStatus(const std::string& text);
    // Pumps the waiting messages, then tells whether Cancel was pressed
    // (and forgets it when `clear`).
    bool CheckCancelButton(bool clear = false);
    // Every waiting message of the thread, through this dialog first.
    void PumpMessages();

    BOOL OnInitDialog() override;
    void OnCancel() override;
    void OnOK() override {}

private:
    void UpdateBar();

    UINT m_captionId;
    int m_lower = 0;
    int m_upper = 100;
    int m_step = 1;
    int m_position = 0;
    bool m_cancel = false;
    HWND m_disabledOwner = nullptr;
    CProgressCtrl m_progress;
};
