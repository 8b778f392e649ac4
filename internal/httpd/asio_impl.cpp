// The one translation unit that compiles Asio's and Beast's own sources
// (both are built as separately compiled libraries).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
