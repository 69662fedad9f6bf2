#include "ResultSetRow.h"

namespace karvo {

ResultSetRow::~ResultSetRow() = default;

} // namespace karvo
