// The tests' programs carry the test image as their package.
#include "imageload/image.h"
#include "imageload/test_image.h"

namespace imageload {

const Package& defaultPackage() { return test_image::Package; }

}  // namespace imageload
