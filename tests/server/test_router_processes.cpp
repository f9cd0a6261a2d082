// Router processes sharing one PostgreSQL database.
