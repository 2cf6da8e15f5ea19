// USB ids and driver model codes, shared by the library and the simulated
// camera. The values are our own and belong to no real device.
#pragma once

#define ZQ_USB_VID 0xFFF0
#define ZQ_USB_PID 0x5A10

// Model codes of the ten driver registry rows, in registry order. A camera's
// product string carries one of them as its second dash-separated field,
// for example "ZELOX-ZQT41-A".
#define ZQ_MODEL_ROW0 "ZQT41" /* TI OP8241 stub */
#define ZQ_MODEL_ROW1 "ZQE60" /* EPC */
#define ZQ_MODEL_ROW2 "ZQE61" /* EPC */
#define ZQ_MODEL_ROW3 "ZQE62" /* EPC */
#define ZQ_MODEL_ROW4 "ZQS30" /* Sony */
#define ZQ_MODEL_ROW5 "ZQS31" /* Sony */
#define ZQ_MODEL_ROW6 "ZQS32" /* Sony */
#define ZQ_MODEL_ROW7 "ZQS70" /* Sony IMX570 */
#define ZQ_MODEL_ROW8 "ZQE63" /* EPC */
#define ZQ_MODEL_ROW9 "ZQE64" /* EPC */
