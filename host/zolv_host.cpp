// Reference host engine (being written).
