/*
 * USB descriptors of a gadget that has no hardware yet: a CDC ACM serial
 * port (interfaces 0 and 1, under an interface association) and a vendor
 * debug port (interface 2). Test VID:PID 1209:c0de.
 */
#include <stdint.h>

#define DEBUG_PORT_PACKET 64

// A HID report descriptor of another build: not a standard descriptor.
static const uint8_t unused_report[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};

static const char *const port_names[] = {"serial", "debug"};

static const uint16_t crc_table[4] = {0x0000, 0x1021, 0x2042, 0x3063};

const uint8_t device_descriptor[18] = {
    18,         /* bLength */
    0x01,       /* bDescriptorType: device */
    0x00, 0x02, /* bcdUSB 2.00 */
    0xEF,       /* bDeviceClass: miscellaneous */
    0x02,       /* bDeviceSubClass */
    0x01,       /* bDeviceProtocol: interface association */
    64,         /* bMaxPacketSize0 */
    0x09, 0x12, /* idVendor 0x1209 */
    0xDE, 0xC0, /* idProduct 0xc0de */
    0x00, 0x01, /* bcdDevice 1.00 */
    1, 2, 3,    /* iManufacturer, iProduct, iSerialNumber */
    1,          /* bNumConfigurations */
};

const uint8_t configuration_descriptor[] = {
    9, 2, 98, 0, 3, 1, 0, 0x80, 50,       // 3 interfaces, value 1, bus powered, 100 mA
    8, 11, 0, 2, 2, 2, 1, 4,              // association: interfaces 0-1, CDC ACM
    9, 4, 0, 0, 1, 2, 2, 1, 5,            // interface 0: communications
    5, 0x24, 0x00, 0x10, 0x01,            //   header 1.10
    5, 0x24, 0x01, 0x00, 0x01,            //   call management
    4, 0x24, 0x02, 0x02,                  //   abstract control management
    5, 0x24, 0x06, 0x00, 0x01,            //   union: 0 controls 1
    7, 5, 0x81, 0x03, 16, 0, 16,          //   notification: interrupt IN
    9, 4, 1, 0, 2, 0x0A, 0, 0, 0,         // interface 1: data
    7, 5, 0x82, 0x02, 0x00, 0x02, 0,      //   bulk IN, 512 bytes
    7, 5, 0x02, 0x02, 0x00, 0x02, 0,      //   bulk OUT, 512 bytes
    9, 4, 2, 0, 2, 0xFF, 0, 0, 6,         // interface 2: vendor debug port
    7, 5, 0x83, 0x02, 64, 0, 0,           //   bulk IN
    7, 5, 0x03, 0x02, 64, 0, 0,           //   bulk OUT
};

/* String descriptors, in index order: the language list first. */
const uint8_t string_languages[] = {4, 3, 0x09, 0x04};
const uint8_t string_manufacturer[] = {
    30, 3, 0x70, 0, 0x69, 0, 0x64, 0, 0x2E, 0, 0x63, 0, 0x6F, 0, 0x64, 0,
    0x65, 0, 0x73, 0, 0x20, 0, 0x54, 0, 0x65, 0, 0x73, 0, 0x74, 0};  // "pid.codes Test"
const uint8_t string_product[] = {
    28, 3, 0x47, 0, 0x61, 0, 0x64, 0, 0x67, 0, 0x65, 0, 0x74, 0, 0x20, 0,
    0x53, 0, 0x65, 0, 0x72, 0, 0x69, 0, 0x61, 0, 0x6C, 0};  // "Gadget Serial"
const uint8_t string_serial[] = {10, 3, 0x30, 0, 0x30, 0, 0x30, 0, 0x31, 0};  // "0001"
const uint8_t string_function[] = {
    22, 3, 0x43, 0, 0x44, 0, 0x43, 0, 0x20, 0, 0x53, 0, 0x65, 0, 0x72, 0,
    0x69, 0, 0x61, 0, 0x6C, 0};  // "CDC Serial"
const uint8_t string_control[] = {
    32, 3, 0x43, 0, 0x44, 0, 0x43, 0, 0x20, 0, 0x41, 0, 0x43, 0, 0x4D, 0,
    0x20, 0, 0x43, 0, 0x6F, 0, 0x6E, 0, 0x74, 0, 0x72, 0, 0x6F, 0, 0x6C, 0};  // "CDC ACM Control"
const uint8_t string_debug[] = {
    22, 3, 0x44, 0, 0x65, 0, 0x62, 0, 0x75, 0, 0x67, 0, 0x20, 0, 0x50, 0,
    0x6F, 0, 0x72, 0, 0x74, 0};  // "Debug Port"

const uint8_t *const string_table[] = {
    string_languages, string_manufacturer, string_product, string_serial,
    string_function, string_control, string_debug,
};

int descriptor_count(void)
{
    return (int)(sizeof string_table / sizeof string_table[0]);
}
