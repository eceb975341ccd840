// The library's working memory, through the hooks a caller set.
#pragma once

#include <cstddef>

namespace ipp_internal {

void* Allocate(std::size_t bytes);
void Release(void* block);

// A block of `count` objects of T from the hooks, released at scope end;
// Get() is null when the allocation failed.
template <typename T>
class Scratch {
public:
    explicit Scratch(std::size_t count) : block_(static_cast<T*>(Allocate(count * sizeof(T)))) {}
    ~Scratch() { Release(block_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* Get() const { return block_; }
    T& operator[](std::size_t i) const { return block_[i]; }

private:
    T* block_;
};

}  // namespace ipp_internal
