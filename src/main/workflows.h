#pragma once

namespace lumaport::run {

void defaultNetMode();
void intranetMode1();
void intranetMode2();
void intranetMode3();

}  // namespace lumaport::run
