// The start-up area; its modules land here.
