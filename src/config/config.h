// Everything of the configuration package: the store and the accessors of every settings area.
// Prefer the area header you need; this one is for code that reads many areas.
#pragma once

#include "config/keys_auth.h"
#include "config/keys_checks_email.h"
#include "config/keys_lumbra.h"
#include "config/keys_mq.h"
#include "config/keys_service.h"
#include "config/keys_sql.h"
#include "config/store.h"
