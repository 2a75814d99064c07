// The shape the lock-pair check refuses: one lock released on two exits of
// a function (an early return that once forgot its unlock).  Never built.
int lookup_with_two_exits(table* t, int key)
{
	spin_lock(&t->lock);
	entry* e = table_find(t, key);
	if (!e) {
		spin_unlock(&t->lock);
		return -ENOENT;
	}
	int v = e->value;
	spin_unlock(&t->lock);
	return v;
}
