// Panels, images, bevels and the timer.
#pragma once

#include <memory>
#include <string_view>

#include "vcl/controls.h"
#include "vcl/graphics.h"

namespace win32 {
class ClockTimer;
}

enum TPanelBevel { bvNone, bvLowered, bvRaised };

// A panel shows its caption in its middle.
class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* owner);
    void SetCaption(std::string_view caption) override;
    TPanelBevel BevelOuter() const { return bevelOuter_; }
    void SetBevelOuter(TPanelBevel bevel);

private:
    TPanelBevel bevelOuter_ = bvRaised;
};

// A picture: BMP or JPEG files through Picture.
class TImage : public TControl {
public:
    explicit TImage(TComponent* owner);
    ~TImage() override;
    TPicture* Picture() const { return picture_.get(); }
    bool Stretch = false;
    bool Center = false;
    bool Proportional = false;
    // Takes the picture's size when it changes.
    bool AutoSize = false;

private:
    std::unique_ptr<TPicture> picture_;
};

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };

class TBevel : public TControl {
public:
    explicit TBevel(TComponent* owner);
    TBevelShape Shape() const { return shape_; }
    void SetShape(TBevelShape shape);

private:
    TBevelShape shape_ = bsBox;
};

// Runs OnTimer every Interval milliseconds of the injectable clock, on the
// UI thread, while Enabled, Interval > 0 and OnTimer is set. A tick that
// comes late is not made up.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    int Interval() const { return interval_; }
    void SetInterval(int interval);
    const TNotifyEvent& OnTimer() const { return onTimer_; }
    void SetOnTimer(TNotifyEvent handler);
    // Whether the clock will tick it.
    bool Running() const;

private:
    void UpdateTimer();

    bool enabled_ = true;
    int interval_ = 1000;
    TNotifyEvent onTimer_;
    std::unique_ptr<win32::ClockTimer> timer_;
};
