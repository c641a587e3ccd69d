/*
 * Runs the extraction with device data from the system bus.
 */
#include "recdb/caldimo/caldimo.h"

int main(int argc, char** argv)
{
    caldimo::BusDeviceInfo device;
    return caldimo::run(argc, argv, {device});
}
