// The driver registry: model code -> template row; per-device instances.
#include "zq_drv.h"

#include "zq_ids.h"
#include "zq_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// zelox_drv_find returns the first row whose model matches, so row order decides any duplicate
// model code. Rows of one family share one operations table and differ only in name and model.
zelox_drv_t zelox_drv_table[ZQ_DRV_TABLE_ROWS] = {
    {"TI OP8241 chip driver", ZQ_MODEL_ROW0, &ti_drv_ops, nullptr, nullptr},
    {"EPC chip driver", ZQ_MODEL_ROW1, &epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", ZQ_MODEL_ROW2, &epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", ZQ_MODEL_ROW3, &epc_drv_ops, nullptr, nullptr},
    {"SONY chip driver", ZQ_MODEL_ROW4, &imx_drv_ops, nullptr, nullptr},
    {"SONY chip driver", ZQ_MODEL_ROW5, &imx_drv_ops, nullptr, nullptr},
    {"SONY chip driver", ZQ_MODEL_ROW6, &imx_drv_ops, nullptr, nullptr},
    {"SONY IMX570 driver", ZQ_MODEL_ROW7, &imx_drv_ops, nullptr, nullptr},
    {"EPC chip driver", ZQ_MODEL_ROW8, &epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", ZQ_MODEL_ROW9, &epc_drv_ops, nullptr, nullptr},
};

// Example: "ZELOX-ZQE60-A" gives "ZELOX", "ZQE60", "A" and returns 3, while "ZELOX" alone returns
// 1. Only the first 32 bytes are scanned, so later fields of a longer string are lost. An empty
// text makes sscanf return a negative value, which is mapped to 0.
int zq_drv_split_product(const char *product, size_t product_size, char f0[ZQ_DRV_FIELD_SIZE],
                         char f1[ZQ_DRV_FIELD_SIZE], char f2[ZQ_DRV_FIELD_SIZE]) {
    f0[0] = f1[0] = f2[0] = '\0';
    if (!product) return 0;
    // The handle's product buffer need not hold a terminator: scan a
    // terminated copy of at most 32 characters.
    char text[ZQ_DRV_FIELD_SIZE];
    // strnlen stops at a terminator or at the bound, so n is at most 32 and text[n] stays inside
    // the 33-byte buffer.
    size_t n = strnlen(product, product_size < 32 ? product_size : 32);
    memcpy(text, product, n);
    text[n] = '\0';
    int r = sscanf(text, "%32[^-]-%32[^-]-%32[^-]", f0, f1, f2);
    if (r < 0) r = 0;
    // sscanf leaves unmatched fields as they were (emptied above).
    return r;
}

// All three fields must be present, but only the model field is compared; vendor and revision are
// ignored. The result is a template row, which callers copy with zq_drv_instance_new.
extern "C" ZELOX_API zelox_drv_t *zelox_drv_find(zelox_dev_t *dev) {
    if (!dev) return nullptr;
    char vendor[ZQ_DRV_FIELD_SIZE], model[ZQ_DRV_FIELD_SIZE], rev[ZQ_DRV_FIELD_SIZE];
    if (zq_drv_split_product(dev->product, sizeof(dev->product), vendor, model, rev) < 3) return nullptr;
    for (zelox_drv_t &row : zelox_drv_table) {
        if (strcmp(model, row.model) != 0) continue;
        // A terminated copy is made for the log because dev->product may fill its buffer with no
        // terminator.
        char product[sizeof(dev->product) + 1];
        size_t n = strnlen(dev->product, sizeof(dev->product));
        memcpy(product, dev->product, n);
        product[n] = '\0';
        ZQ_LOGN2("[%s] find driver: %s (device=%s [SW=%u,BT=%u,HW=%u])\n", row.name, product,
                 static_cast<unsigned>(dev->version.ver.sw_ver), static_cast<unsigned>(dev->version.ver.sw2_ver),
                 static_cast<unsigned>(dev->version.ver.hw_ver));
        return &row;
    }
    return nullptr;
}

// Compares addresses, not contents. An instance copied from a row has equal fields but another
// address, so it returns false.
bool zq_drv_is_template(const zelox_drv_t *drv) {
    for (const zelox_drv_t &row : zelox_drv_table)
        if (drv == &row) return true;
    return false;
}

// The instance points at the row's own static name, model and operations table rather than copies
// of them.
zelox_drv_t *zq_drv_instance_new(const zelox_drv_t *row) {
    if (!row) return nullptr;
    auto *drv = static_cast<zelox_drv_t *>(ZQ_XMALLOC(sizeof(zelox_drv_t), -3));
    drv->name = row->name;
    drv->model = row->model;
    drv->ops = row->ops;
    drv->dev = nullptr;
    drv->priv = nullptr;
    return drv;
}

// Refusing template rows keeps free() away from the static table. priv is never touched here.
void zq_drv_instance_free(zelox_drv_t *drv) {
    if (!drv) return;
    if (zq_drv_is_template(drv)) {
        ZQ_LOGE("[%s]not a driver instance: %s\n", drv->name);
        return;
    }
    free(drv);
}
