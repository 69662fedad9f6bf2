#include "CoreObject.h"

namespace karvo {

CoreObject::~CoreObject() = default;

} // namespace karvo
