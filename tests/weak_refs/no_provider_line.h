// A hook whose group does not say who provides it.
__weak void emergency_sync();
