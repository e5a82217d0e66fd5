// The heap of the simulator's process, counted by its own operator new and delete, with every
// block booked to whoever was running when it was taken: the library, or the harness (the
// simulator, the server engine, the network). What the library holds can then be compared with
// its baseline while the harness allocates as it likes.
#pragma once

#include <cstddef>

namespace sim::heap {

enum class Owner : unsigned char { Harness, Library };

std::size_t libraryBytes();
std::size_t libraryBlocks();

// Books what is allocated while it lives to `owner`, and puts the previous owner back after.
class Scope {
public:
    explicit Scope(Owner owner);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Owner saved_;
};

} // namespace sim::heap
