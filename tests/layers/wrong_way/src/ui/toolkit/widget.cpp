// The toolkit naming the application.
#include "platform/paths.h"

#include "app/app.h"
