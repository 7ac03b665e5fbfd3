// Clocks for the dated folders of copy passes. CFixedClock: always 11 March
// 2024, 14:30:05, on the system's computer name.
#pragma once

#include "core/PathTemplates.h"

namespace KVLOTest {

class CFixedClock : public KVLO::CTemplateSource {
 public:
  NTSTATUS QueryLocalTime(KVLO_TIME_FIELDS& fields) override {
    fields = {};
    fields.Year = 2024;
    fields.Month = 3;
    fields.Day = 11;
    fields.Hour = 14;
    fields.Minute = 30;
    fields.Second = 5;
    return STATUS_SUCCESS;
  }
};

// A clock that stands at noon of day `day` of March 2024: passes a day apart.
class CDayClock : public KVLO::CTemplateSource {
 public:
  NTSTATUS QueryLocalTime(KVLO_TIME_FIELDS& fields) override {
    fields = {};
    fields.Year = 2024;
    fields.Month = 3;
    fields.Day = static_cast<SHORT>(day);
    fields.Hour = 12;
    return STATUS_SUCCESS;
  }
  int day = 1;
};

}  // namespace KVLOTest
