/*
 * Rethrows the stored exception to sort it by type, since an exception_ptr gives no direct access
 * to what it holds.
 */
#include "agent/text/exception_text.h"

namespace velanto {

std::string exception_text(const std::exception_ptr& error, const std::string& unknown) {
    if (!error) return unknown;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}

}  // namespace velanto
