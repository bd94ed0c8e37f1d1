// The code of a component's warning (the dialog, the log, each delivery channel):
// every floor that reports one names it with these, the library's top floor writes it.
#pragma once

#include <cstdint>

namespace cv {

enum TCorvaneErrorCode : std::uint8_t {
  eeNone = 0, eeShowError, eeLogError, eeEmailMAPIError, eeEmailShellError, eeEmailSMTPError,
  eeWebHTTPError, eeWebHTTPSError, eeWebFTPError, eeWebTrakerError
};

}  // namespace cv
