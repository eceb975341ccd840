// The splash shown while the program starts.
#pragma once

#include "vcl/vcl.h"

class TFormCover : public TForm {
public:
    explicit TFormCover(TComponent* owner);

    TImage* ImageBk;
    TLabel* LabelName;
    TLabel* LabelLoading;
};
