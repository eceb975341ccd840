// A headless application for the form library's tests: message boxes are
// answered and recorded, every box is an error unless a test expects it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vcl/forms.h"

class VclTest : public testing::Test {
protected:
    void SetUp() override
    {
        Application->Initialize();
        vcl::SetMessageBoxAnswerer([this](const TMessageBoxRequest& r) {
            boxes.push_back(r);
            return answer;
        });
    }
    void TearDown() override
    {
        vcl::ResetApplication();
        vcl::SetMessageBoxAnswerer({});
    }

    std::vector<TMessageBoxRequest> boxes;
    int answer = IDOK;
};
