// A provider that reaches into storage.
#include "domain/text.h"
#include "storage/storage.h"
