/*
 * Hands every caller the same table, built on first use.
 */
#include "ComponentFactories.h"

ComponentFactories& TheComponentFactories() {
    static ComponentFactories factories;
    return factories;
}
