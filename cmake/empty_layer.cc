// Object of a layer whose folder has no code of its own yet: keeps its library linkable.
namespace {
[[maybe_unused]] constexpr int kEmptyLayer = 0;
}
