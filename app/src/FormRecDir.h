// The storage-folder chooser.
#pragma once

#include "vcl/vcl.h"

class TFormRecDir : public TForm {
public:
    explicit TFormRecDir(TComponent* owner);
};
